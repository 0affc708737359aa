"""The migration runner: applies and rolls back the numbered schema versions.

Alembic serves only as a DDL toolkit here; applied versions are kept in the runner's own
``schema_versions`` table, so a host application's Alembic history is left alone. Runs
are serialised across processes by a PostgreSQL advisory lock.

Nothing is kept on a server connection past a transaction, so that a run works through a
connection pooler in transaction mode as it does straight to the server: no startup
parameter (a pooler refuses those it does not know), the search path set for each migration's
own transaction, and the lock held by a transaction of its own for the whole run.
"""

from __future__ import annotations

import hashlib
import importlib
import logging
import threading
from collections.abc import Callable, Collection, Iterator
from contextlib import contextmanager
from datetime import datetime, timezone
from functools import partial
from importlib import metadata
from inspect import getsource
from pathlib import Path
from typing import TYPE_CHECKING

try:
    from alembic.migration import MigrationContext
    from alembic.operations import Operations
    from sqlalchemy import (
        Column,
        DateTime,
        Integer,
        MetaData,
        String,
        Table,
        create_engine,
        event,
        inspect,
        text,
    )
    from sqlalchemy.engine import URL, Connection, Engine, RootTransaction
    from sqlalchemy.engine.reflection import Inspector
    from sqlalchemy.exc import DBAPIError
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "The native migrations need SQLAlchemy and Alembic: pip install 'kavex[native]'"
    ) from exc

from kavex.providers.native.database_url import libpq_connect_args
from kavex.providers.native.driver_options import SSL_MODES
from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

logger = logging.getLogger(__name__)

KAVEX_SCHEMA = "kavex"
KAVEX_MIGRATION_LOCK_ID = 1096172888

_VERSIONS_DIR = Path(__file__).resolve().parent / "versions"
_VERSIONS_PACKAGE = f"{__package__}.versions"

_VERSION_TABLE = "schema_versions"
_DESCRIPTION_LENGTH = 500
_LIBRARY_VERSION_LENGTH = 20

# Connection arguments that only asyncpg (or SQLAlchemy's asyncpg dialect) understands;
# libpq refuses unknown options, so they are left out of the psycopg2 URL.
_ASYNCPG_ONLY_OPTIONS = frozenset(
    {
        "command_timeout",
        "connection_class",
        "direct_tls",
        "max_cacheable_statement_size",
        "max_cached_statement_lifetime",
        "prepared_statement_cache_size",
        "prepared_statement_name_func",
        "record_class",
        "server_settings",
        "statement_cache_size",
        "timeout",
    }
)

MigrationStep = Callable[[Operations, Inspector], None]

# A database or a role may limit how long a session sits idle in a transaction (managed
# services set one, to end forgotten transactions). Every transaction of the runner is lifted
# from it for its own length: the lock's stays idle while the migrations run in others, and a
# migration's while the client works between its statements (a busy machine may deschedule it
# there for longer than the limit). Ended by the server, the lock would be gone midway through
# the run, and a migration would fail.
_NO_IDLE_LIMIT = "SELECT set_config('idle_in_transaction_session_timeout', '0', true)"
# The lock's transaction lasts the whole run, so a limit on the length of a transaction
# (PostgreSQL 17 on; a server without the setting has no such limit) is lifted for it too.
_NO_LENGTH_LIMIT = text(
    "SELECT set_config(name, '0', true) FROM pg_settings WHERE name = 'transaction_timeout'"
)
_TRY_LOCK = text(f"SELECT pg_try_advisory_xact_lock({KAVEX_MIGRATION_LOCK_ID}), pg_backend_pid()")
# Whether the session ``pid`` still holds the lock: the server may end that session midway
# through the run (an operator, a failover, a limit), and the lock with it, while the run goes
# on in its other sessions. A bigint key shows as its two halves, with objsubid 1.
_LOCK_HELD_BY = text(
    "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted"
    f" AND pid = :pid AND classid = {KAVEX_MIGRATION_LOCK_ID >> 32}::oid"
    f" AND objid = {KAVEX_MIGRATION_LOCK_ID & 0xFFFFFFFF}::oid AND objsubid = 1)"
)
# Between asks for a lock another run holds: soon at first, then no busier than once a second.
_LOCK_FIRST_PAUSE = 0.05
_LOCK_LAST_PAUSE = 1.0


class MigrationError(Exception):
    """Exception raised for migration errors."""


def _lift_idle_limit(connection: Connection) -> None:
    """At the start of each transaction of the runner's engine (``_NO_IDLE_LIMIT``)."""
    connection.exec_driver_sql(_NO_IDLE_LIMIT)


def _sync_url(async_url: URL) -> URL:
    """The psycopg2 form of an asyncpg URL: same target, libpq's option names."""
    query = {k: v for k, v in async_url.query.items() if k not in _ASYNCPG_ONLY_OPTIONS}
    ssl = query.pop("ssl", None)
    if ssl is not None and "sslmode" not in query:
        if ssl not in SSL_MODES:
            raise MigrationError(
                f"Unsupported ssl value {ssl!r} in the database URL; "
                f"use one of: {', '.join(SSL_MODES)}."
            )
        query["sslmode"] = ssl
    return async_url.set(drivername="postgresql+psycopg2", query=query)


def _version_table(schema: str) -> Table:
    return Table(
        _VERSION_TABLE,
        MetaData(schema=schema),
        Column("id", Integer, primary_key=True, autoincrement=True),
        Column("version", Integer, unique=True, nullable=False, index=True),
        Column("description", String(_DESCRIPTION_LENGTH)),
        Column("applied_at", DateTime(timezone=False)),
        Column("checksum", String(64)),
        Column("library_version", String(_LIBRARY_VERSION_LENGTH)),
    )


class MigrationRunner:
    """Brings the native schema up to the newest version and, on request, back down.

    Synchronous: callers on an event loop run it in an executor. Call ``close`` when done
    to release the connections of its engine.
    """

    def __init__(self, async_engine: AsyncEngine, connect_timeout: float | None = None) -> None:
        url = _sync_url(async_engine.url)
        try:
            # A pooled connection sits idle between the runner's steps, where the server may
            # end it (idle_session_timeout): each is checked as it is taken from the pool.
            self._sync_engine: Engine = create_engine(
                url, connect_args=libpq_connect_args(connect_timeout), pool_pre_ping=True
            )
        except Exception as exc:
            raise MigrationError(
                "Failed to create sync engine for migrations. Make sure the psycopg2 "
                "driver is installed: pip install 'kavex[native]'"
            ) from exc
        event.listen(self._sync_engine, "begin", _lift_idle_limit)
        self._migrations: list[BaseMigration] | None = None
        # The session that holds the migration lock, while this runner holds it.
        self._lock_pid: int | None = None

    @property
    def schema(self) -> str:
        return KAVEX_SCHEMA

    def close(self) -> None:
        """Dispose of the runner's engine and the connections its pool keeps open."""
        self._sync_engine.dispose()

    # Status

    def get_current_version(self) -> int:
        """The highest recorded version; 0 when none is recorded or the table is missing."""
        with self._sync_engine.connect() as conn:
            if _VERSION_TABLE not in inspect(conn).get_table_names(schema=self.schema):
                return 0
            value = conn.execute(
                text(f"SELECT COALESCE(MAX(version), 0) FROM {self.schema}.{_VERSION_TABLE}")
            ).scalar()
            return int(value or 0)

    def get_pending_migrations(self) -> list[BaseMigration]:
        current = self.get_current_version()
        return [m for m in self._load_migrations() if m.version > current]

    def get_applied_migrations(self) -> list[BaseMigration]:
        current = self.get_current_version()
        return [m for m in self._load_migrations() if m.version <= current]

    # Upgrade and rollback

    def run_migrations(
        self, target_version: int | None = None, stop: threading.Event | None = None
    ) -> list[int]:
        """Apply the pending migrations up to ``target_version`` (default: the newest).

        Once ``stop`` is set, no further migration starts: the one under way finishes and is
        recorded, and the versions applied so far are returned; set while another run holds
        the lock, the wait for it ends and nothing is applied.
        """
        applied: list[int] = []
        with self._acquire_migration_lock(stop) as held:
            if not held:
                logger.info("Stopped while waiting for the migration lock")
                return applied
            self._ensure_schema()
            self._ensure_version_table()
            current = self.get_current_version()
            pending = [m for m in self._load_migrations() if m.version > current]
            if target_version is not None:
                pending = [m for m in pending if m.version <= target_version]
            if not pending:
                logger.info("No pending migrations")
                return applied
            self._refuse_before_any(pending, current)
            logger.info("Applying %d migration(s)...", len(pending))
            for migration in pending:
                if stop is not None and stop.is_set():
                    logger.info("Stopped before V%d", migration.version)
                    break
                if not migration.pre_upgrade_check(self._get_inspector()):
                    logger.info("Skipping V%d: pre_upgrade_check returned False", migration.version)
                    continue
                logger.info("Applying V%d: %s", migration.version, migration.description)
                try:
                    self._run_in_migration_transaction(
                        migration.upgrade, partial(self._record_version, migration)
                    )
                    applied.append(migration.version)
                    logger.info("Applied V%d", migration.version)
                except Exception as exc:
                    raise MigrationError(f"Failed to apply V{migration.version}: {exc}") from exc
        return applied

    def rollback(
        self, steps: int = 1, force: bool = False, *, warned: Collection[int] = ()
    ) -> list[int]:
        """Roll back the newest ``steps`` applied migrations, newest first.

        Destroys data, so ``force`` must confirm it. The downgrade warnings of each are logged
        first, but for the versions in ``warned``, whose warnings the caller has shown already.
        """
        if not force:
            raise MigrationError(
                "Rollback is a destructive operation that may cause data loss. "
                "Pass force=True to confirm this is intentional."
            )
        if steps < 1:
            raise MigrationError(f"Rollback needs at least one step; got steps={steps}.")
        rolled_back: list[int] = []
        with self._acquire_migration_lock():
            applied = self.get_applied_migrations()
            if not applied:
                logger.info("No migrations to rollback")
                return rolled_back
            selected = list(reversed(applied[-steps:]))
            for migration in selected:
                warnings = migration.get_downgrade_warnings()
                if warnings and migration.version not in warned:
                    logger.warning("V%d downgrade warnings:", migration.version)
                    for line in warnings:
                        logger.warning("  - %s", line)
            for migration in selected:
                logger.info("Rolling back V%d: %s", migration.version, migration.description)
                try:
                    self._run_in_migration_transaction(
                        migration.downgrade, partial(self._remove_version_record, migration.version)
                    )
                    rolled_back.append(migration.version)
                    logger.info("Rolled back V%d", migration.version)
                except Exception as exc:
                    raise MigrationError(f"Failed to rollback V{migration.version}: {exc}") from exc
        return rolled_back

    # Lock, schema and the migration transaction

    @contextmanager
    def _acquire_migration_lock(self, stop: threading.Event | None = None) -> Iterator[bool]:
        """Hold the advisory lock for the duration of the scope, in a transaction of the lock
        connection's own. The lock ends with that transaction, however the scope ends (or the
        connection, should the process die), so no server connection keeps it for a client
        it is handed to next; and while the transaction is open, a pooler in transaction mode
        keeps its one server connection for this client.

        A run that finds the lock taken asks again in a new transaction, rather than waiting
        in one: behind a pooler in transaction mode a transaction that waits keeps a server
        connection, which the run holding the lock may need for its migrations (with as many
        runs waiting as the pooler has server connections, it would never get one).

        The scope is given whether the lock is held: not when ``stop`` is set while waiting
        for it (a wait as long as another run's, which Ctrl-C ends)."""
        logger.debug("Acquiring migration lock (id=%d)", KAVEX_MIGRATION_LOCK_ID)
        stop = stop or threading.Event()
        pause = _LOCK_FIRST_PAUSE
        while (held := self._try_migration_lock()) is None:
            if stop.wait(pause):
                yield False
                return
            pause = min(pause * 2, _LOCK_LAST_PAUSE)
        transaction, self._lock_pid = held
        try:
            yield True
        finally:
            self._lock_pid = None
            self._release_migration_lock(transaction)

    @staticmethod
    def _release_migration_lock(transaction: RootTransaction) -> None:
        """End the lock's transaction, and the lock with it (it changed nothing to keep). A
        session the server ended has let the lock go already."""
        try:
            transaction.rollback()
        except DBAPIError as exc:
            if not exc.connection_invalidated:
                raise
            logger.debug("The migration lock's session had ended")
        else:
            logger.debug("Released migration lock")
        finally:
            transaction.connection.close()

    def _try_migration_lock(self) -> tuple[RootTransaction, int] | None:
        """A transaction that holds the advisory lock and its session's pid, or None while
        another run holds the lock.
        Between asks the connection goes back to the pool: idle outside a transaction, the
        server may end it meanwhile, and the pool replaces it."""
        conn = self._sync_engine.connect()
        try:
            transaction = conn.begin()
            conn.execute(_NO_LENGTH_LIMIT)
            taken, pid = conn.execute(_TRY_LOCK).one()
            if taken:
                return transaction, pid
        except BaseException:
            conn.close()
            raise
        conn.close()
        return None

    def _ensure_schema(self) -> None:
        with self._sync_engine.begin() as conn:
            conn.execute(text(f"CREATE SCHEMA IF NOT EXISTS {self.schema}"))
            logger.debug("Ensured schema '%s' exists", self.schema)

    def _ensure_version_table(self) -> None:
        table = _version_table(self.schema)
        with self._sync_engine.begin() as conn:
            if _VERSION_TABLE not in inspect(conn).get_table_names(schema=self.schema):
                table.metadata.create_all(conn)
                logger.debug("Created schema_versions table")

    def _refuse_before_any(self, pending: list[BaseMigration], current: int) -> None:
        """Stop, before any is applied, at the first pending migration the stored data stops:
        an upgrade that applied the ones before it and then stopped would leave the schema
        between versions the operator did not ask for."""
        with self._sync_engine.connect() as conn:
            conn.execute(text(f"SET LOCAL search_path TO {self.schema}"))
            for migration in pending:
                refusal = migration.refuse_upgrade(conn, current)
                if refusal is not None:
                    raise MigrationError(f"Failed to apply V{migration.version}: {refusal}")

    def _get_inspector(self) -> Inspector:
        return inspect(self._sync_engine)

    def _run_in_migration_transaction(
        self, step: MigrationStep, record: Callable[[Connection], None] | None = None
    ) -> None:
        """Run one migration's upgrade or downgrade in a transaction of its own, with the
        change to the version table that records it: a version is applied and recorded, or
        neither. It commits only while the run still holds the lock, so that a run whose lock
        was lost applies nothing more (another run may hold it by then)."""
        with self._sync_engine.begin() as conn:
            conn.execute(text(f"SET LOCAL search_path TO {self.schema}"))
            ops = Operations(MigrationContext.configure(conn))
            step(ops, inspect(conn))
            if record is not None:
                record(conn)
            if self._lock_pid is not None and not self._holds_lock(conn):
                raise MigrationError(
                    "the run lost the migration lock (the server ended the session that held "
                    "it), so it stops here with this version undone; run it again"
                )

    def _holds_lock(self, conn: Connection) -> bool:
        return bool(conn.execute(_LOCK_HELD_BY, {"pid": self._lock_pid}).scalar())

    # Version table rows

    def _record_version(self, migration: BaseMigration, conn: Connection | None = None) -> None:
        """Record ``migration`` as applied, in the transaction of ``conn`` or one of its own."""
        checksum = self._compute_checksum(migration)
        library_version = self._get_library_version()[:_LIBRARY_VERSION_LENGTH]
        with self._in_transaction(conn) as conn:
            conn.execute(
                text(
                    f"INSERT INTO {self.schema}.{_VERSION_TABLE} "
                    "(version, description, applied_at, checksum, library_version) "
                    "VALUES (:version, :description, :applied_at, :checksum, :library_version)"
                ),
                {
                    "version": migration.version,
                    "description": migration.description,
                    # Naive UTC: an aware value would be shifted to the session's time zone.
                    "applied_at": datetime.now(timezone.utc).replace(tzinfo=None),
                    "checksum": checksum,
                    "library_version": library_version,
                },
            )

    def _remove_version_record(self, version: int, conn: Connection | None = None) -> None:
        with self._in_transaction(conn) as conn:
            conn.execute(
                text(f"DELETE FROM {self.schema}.{_VERSION_TABLE} WHERE version = :version"),
                {"version": version},
            )

    @contextmanager
    def _in_transaction(self, conn: Connection | None) -> Iterator[Connection]:
        if conn is not None:
            yield conn
            return
        with self._sync_engine.begin() as own:
            yield own

    def _compute_checksum(self, migration: BaseMigration) -> str:
        """SHA-256 of the migration class's source text; empty when the source is unavailable."""
        try:
            return hashlib.sha256(getsource(type(migration)).encode("utf-8")).hexdigest()
        except Exception:
            # Informational only: a missing or unreadable source never stops a migration.
            return ""

    def _get_library_version(self) -> str:
        try:
            return metadata.version("kavex")
        except Exception:
            # Informational only, like the checksum: broken metadata never stops a migration.
            return "unknown"

    # Discovery

    def _load_migration_module(self, file_path: Path) -> list[BaseMigration]:
        """One new object of each migration class in the unit at ``file_path``."""
        try:
            module = importlib.import_module(f"{_VERSIONS_PACKAGE}.{file_path.stem}")
        except Exception as exc:
            message = f"Failed to load migration {file_path}: {exc}"
            logger.error(message)
            raise MigrationError(message) from exc
        found: list[BaseMigration] = []
        for name in sorted(vars(module)):
            value = getattr(module, name)
            if (
                isinstance(value, type)
                and issubclass(value, BaseMigration)
                and value is not BaseMigration
                and hasattr(value, "version")
            ):
                found.append(value())
        return found

    @staticmethod
    def _validate_no_duplicate_versions(migrations: list[BaseMigration]) -> None:
        first_seen: dict[int, str] = {}
        lines: list[str] = []
        for migration in migrations:
            name = type(migration).__name__
            if migration.version in first_seen:
                lines.append(
                    f"  Version {migration.version}: {first_seen[migration.version]} AND {name}"
                )
            else:
                first_seen[migration.version] = name
        if lines:
            raise MigrationError("Duplicate migration versions detected:\n" + "\n".join(lines))

    def _load_migrations(self) -> list[BaseMigration]:
        """Every migration of the versions package, ascending by version; loaded once."""
        if self._migrations is not None:
            return self._migrations
        if not _VERSIONS_DIR.is_dir():
            # A broken installation, not an up-to-date schema.
            raise MigrationError(
                f"Versions directory not found: {_VERSIONS_DIR}. "
                "The installation is incomplete; reinstall kavex."
            )
        units = sorted(
            (p for p in _VERSIONS_DIR.iterdir() if p.suffix == ".py" and p.name.startswith("v")),
            key=lambda p: p.name,
        )
        migrations: list[BaseMigration] = []
        for unit in units:
            migrations.extend(self._load_migration_module(unit))
        migrations.sort(key=lambda m: m.version)
        self._validate_no_duplicate_versions(migrations)
        self._migrations = migrations
        return migrations
