"""The base of every native provider: engine, sessions, first-use bootstrap, shared crypto.

Capability mixins define no constructor; they read ``config``, open one session per operation
from ``_session_factory``, await ``_ensure_tables`` before touching the database and take the
instance's one hasher and encryption backend from ``_get_hasher`` and
``_get_encryption_backend``.
"""

from __future__ import annotations

import asyncio
import logging
from typing import Any

from sqlalchemy import event, text
from sqlalchemy.dialects.postgresql import insert
from sqlalchemy.engine import ExceptionContext
from sqlalchemy.exc import ArgumentError, DataError, DBAPIError
from sqlalchemy.ext.asyncio import (
    AsyncEngine,
    AsyncSession,
    async_sessionmaker,
    create_async_engine,
)
from sqlalchemy.pool import NullPool

from kavex.core.database_pooler import DatabasePooler
from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError, ValidationError
from kavex.core.roles.standard import StandardRole
from kavex.providers.native.column_values import TooLongForItsColumn
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.connection_setup import engine_connect_args
from kavex.providers.native.crypto import (
    ApiKeyHasher,
    EncryptionBackend,
    VersionedFernet,
    create_encryption_backend,
    create_hasher,
)
from kavex.providers.native.driver_options import store_url
from kavex.providers.native.ended_connections import replace_ended_connections
from kavex.providers.native.hashing_pool import hashing_bounds
from kavex.providers.native.kept_connections import SharingPool, keep_connections
from kavex.providers.native.mappers import PROVIDER_TYPE
from kavex.providers.native.migrations import KAVEX_SCHEMA, MigrationError, MigrationRunner
from kavex.providers.native.models import OrganizationModel, RoleModel
from kavex.providers.native.reachability import (
    PROVIDER_NAME,
    TimeLimits,
    raise_if_unreachable,
    refused_for_callers_value,
    watch_reachability,
)
from kavex.providers.native.utils import utcnow_naive

__all__ = ["NativeBaseMixin", "PostgreSQLBaseMixin"]

logger = logging.getLogger(__name__)

_STANDARD_ROLES = (
    (StandardRole.ORG_MEMBER.value, "Organization member with basic access"),
    (StandardRole.ORG_ADMIN.value, "Organization administrator"),
    (StandardRole.PLATFORM_ADMIN.value, "Platform administrator"),
)

_ERR_NO_DATABASE_URL = "PostgreSQL database_url is required"
_ERR_NO_SECRET_KEY = (
    "secret_key is required when enable_auth_hosting is True. Provide a secure random string "
    "(min 32 chars) for JWT signing."
)


_ERR_OPTIONS_TOGETHER = (
    "The database URL's query options cannot be used together: give each host its port "
    "(?host=a:5432&host=b:5432)"
)

_ERR_UNSTORABLE = (
    "A value given cannot be stored or looked up: text holding a NUL character or an unpaired "
    "surrogate, or text or a number beyond its column's length or range"
)


def _refuse_unstorable_input(context: ExceptionContext) -> None:
    """A data exception of the driver or the server, a value of a type the statement cannot
    take, or a key too long for its column, means a value the caller passed does not fit the
    store: the caller's error, said without quoting the value (it may be a secret)."""
    error = context.original_exception
    if (
        isinstance(context.sqlalchemy_exception, DataError)
        or isinstance(error, TooLongForItsColumn)
        or refused_for_callers_value(error)
    ):
        raise ValidationError(_ERR_UNSTORABLE) from None


# The bootstrap's clock for created_at; the same clock as every native capability's.
_utcnow_naive = utcnow_naive


def _run_pending_migrations(engine: AsyncEngine, connect_timeout: float | None) -> list[int]:
    """Blocking: apply what is pending. A current schema is only read, never touched by DDL."""
    runner = MigrationRunner(engine, connect_timeout=connect_timeout)
    try:
        if not runner.get_pending_migrations():
            return []
        return runner.run_migrations()
    finally:
        runner.close()


class NativeBaseMixin:
    """Owns a native provider's engine and sessions, bootstraps its schema on first use and
    hands every capability of the instance the same hasher and encryption backend."""

    _engine: AsyncEngine
    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig
    _tables_created: bool
    _hasher: ApiKeyHasher | None
    _encryption_backend: EncryptionBackend | None

    def __init__(self, config: NativeConfig) -> None:
        if not config.database_url:
            raise ConfigurationError(_ERR_NO_DATABASE_URL)
        if config.enable_auth_hosting and not config.secret_key:
            raise ConfigurationError(_ERR_NO_SECRET_KEY)
        self.config = config
        if config.enable_auth_hosting:
            hashing_bounds()  # a malformed KAVEX_HASHING_* is refused now, not at a login
        # Built as the store is made, before its engine: keys the algorithm cannot use are
        # refused now, not by the first secret stored or read back.
        self._encryption_backend = self._new_encryption_backend()
        limits = TimeLimits(
            connect=config.connect_timeout,
            pool=config.pool_timeout,
            statement=config.statement_timeout,
        )
        url = store_url(config.database_url)
        engine_options: dict[str, Any] = {
            "echo": config.echo_sql,
            # Statements may be logged or quoted in errors; hashes and ciphertexts may not.
            "hide_parameters": True,
            # Whatever the database's default: a statement sent once more on a fresh connection
            # (``ended_connections``) reads what is committed when it runs, as each statement
            # of its transaction then does too.
            "isolation_level": "READ COMMITTED",
            "execution_options": {"schema_translate_map": {None: KAVEX_SCHEMA}},
            "connect_args": engine_connect_args(
                config.pooler,
                config.connect_timeout,
                config.statement_timeout,
                limits,
            ),
        }
        if config.use_null_pool:
            engine_options["poolclass"] = NullPool
        else:
            engine_options.update(
                poolclass=SharingPool,
                pool_size=config.pool_size,
                max_overflow=config.max_overflow,
                pool_timeout=config.pool_timeout,
                pool_recycle=config.pool_recycle,
            )
        try:
            self._engine = create_async_engine(url, **engine_options)
        except ArgumentError:  # its text may quote the URL's values
            raise ConfigurationError(_ERR_OPTIONS_TOGETHER) from None
        keep_connections(self._engine)
        event.listen(self._engine.sync_engine, "handle_error", _refuse_unstorable_input)
        watch_reachability(
            self._engine, limits, transaction_pooler=config.pooler is DatabasePooler.TRANSACTION
        )
        replace_ended_connections(self._engine)
        self._session_factory = async_sessionmaker(
            self._engine, class_=AsyncSession, expire_on_commit=False
        )
        self._tables_created = False
        self._hasher = None
        # One bootstrap at a time per instance: the others wait and then find it done.
        self._bootstrap_lock = asyncio.Lock()
        # A start-up check of a capability composed with this base, when it has one.
        warn_at_start_up = getattr(self, "_warn_if_credentials_unbound", None)
        if warn_at_start_up is not None:
            warn_at_start_up()

    @property
    def engine(self) -> AsyncEngine:
        return self._engine

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return "postgresql"

    def _get_hasher(self) -> ApiKeyHasher:
        if self._hasher is None:
            self._hasher = create_hasher(self.config.crypto_config)
            logger.debug("Initialized API key hasher: %s", self._hasher.algorithm_name)
        return self._hasher

    def _get_encryption_backend(self) -> EncryptionBackend | None:
        return self._encryption_backend

    def _new_encryption_backend(self) -> EncryptionBackend | None:
        crypto_config = self.config.crypto_config
        if crypto_config.has_encryption_keys():
            backend = create_encryption_backend(crypto_config)
            if backend is not None:
                logger.debug(
                    "Initialized encryption backend: %s (active version: %s)",
                    backend.algorithm_name,
                    backend.active_version,
                )
                logger.debug(
                    "Reminder: changing encryption_algorithm requires re-encrypting all "
                    "existing data. If you have switched algorithms, decrypt all data with the "
                    "old algorithm and re-encrypt with the new one before deploying."
                )
            return backend
        if self.config.encryption_key:
            legacy = VersionedFernet.from_single_key(self.config.encryption_key)
            logger.debug("Initialized Fernet with single key (legacy mode)")
            return legacy
        return None

    # First-use bootstrap

    async def _ensure_tables(self) -> None:
        """Bring the schema up and seed it, once per instance; a failure is retried next call."""
        if self._tables_created or not self.config.auto_create_tables:
            return
        async with self._bootstrap_lock:
            if self._tables_created:
                return
            # The engine's connection first: a server that never answers costs one wait of
            # connect_timeout, not the runner's and then the engine's.
            await raise_if_unreachable(self._engine)
            loop = asyncio.get_running_loop()
            try:
                applied = await loop.run_in_executor(
                    None, _run_pending_migrations, self._engine, self.config.connect_timeout
                )
            except (DBAPIError, MigrationError) as failure:
                # An unreachable server is an outage like on any other operation; the
                # runner's own error stays its cause, for whoever shows the driver's words.
                try:
                    await raise_if_unreachable(self._engine)
                except ProviderUnavailableError as outage:
                    raise outage from failure
                # A schema that cannot be brought up to date serves no operation until an
                # operator mends it: an outage to every caller (503), never a refused
                # credential; the start that meets it first ends with the runner's words.
                words = str(failure.orig if isinstance(failure, DBAPIError) else failure)
                first_line = words.strip().partition("\n")[0]
                raise ProviderUnavailableError(
                    f"The schema cannot be brought up to date: {first_line}",
                    provider=PROVIDER_NAME,
                ) from failure
            if applied:
                logger.info("Applied %d migration(s): %s", len(applied), applied)
            else:
                logger.debug("No pending migrations")
            logger.info("PostgreSQL tables ready")
            if self.config.auto_create_default_org:
                await self._ensure_default_organization()
            if self.config.auto_seed_standard_roles:
                await self._seed_standard_roles()
            # Only now: a seeding failure leaves the bootstrap to the next operation.
            self._tables_created = True

    async def _seed_standard_roles(self) -> None:
        rows = [
            {"name": name, "description": description, "created_at": _utcnow_naive()}
            for name, description in _STANDARD_ROLES
        ]
        # Another bootstrap (this process or another) may insert the same names meanwhile.
        statement = (
            insert(RoleModel)
            .values(rows)
            .on_conflict_do_nothing(index_elements=[RoleModel.name])
            .returning(RoleModel.name)
        )
        async with self._session_factory() as session:
            added = set((await session.execute(statement)).scalars())
            for name, _ in _STANDARD_ROLES:
                if name in added:
                    logger.info("Seeded standard role: %s", name)
            await session.commit()

    async def _ensure_default_organization(self) -> None:
        org_id = self.config.default_org_id
        # Only the id is the arbiter: a different organisation holding the slug is a conflict
        # the operator must resolve, not something to skip silently.
        statement = (
            insert(OrganizationModel)
            .values(
                id=org_id,
                name=self.config.default_org_name,
                slug=org_id,
                created_at=_utcnow_naive(),
            )
            .on_conflict_do_nothing(index_elements=[OrganizationModel.id])
            .returning(OrganizationModel.id)
        )
        async with self._session_factory() as session:
            created = (await session.execute(statement)).scalar_one_or_none()
            await session.commit()
        if created is not None:
            logger.info("Created default organization: %s", org_id)

    # Lifecycle

    async def initialize(self) -> None:
        """Prepare the store where ``auto_create_tables`` is set: bring the schema up to date and
        seed it, once per instance."""
        await self._ensure_tables()

    async def health_check(self) -> bool:
        try:
            async with self._session_factory() as session:
                await session.execute(text("SELECT 1"))
        except Exception as exc:
            # The driver's words: they name the host and the user, never the password.
            logger.error("PostgreSQL health check failed: %s", exc)
            return False
        return True

    async def close(self) -> None:
        close_audit_buffer = getattr(self, "_close_audit_buffer", None)
        if close_audit_buffer is not None:
            await close_audit_buffer()
        await self._engine.dispose()
        logger.info("Native provider connection pool closed")


PostgreSQLBaseMixin = NativeBaseMixin
