"""The migration runner on real databases, driven by small throw-away versions packages."""

from __future__ import annotations

import logging
import re
import threading
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone
from urllib.parse import quote

import pytest
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError, OperationalError
from sqlalchemy.ext.asyncio import create_async_engine

from kavex.core.exceptions import KavexError
from kavex.providers.native.migrations import runner as runner_module
from kavex.providers.native.migrations.runner import (
    KAVEX_MIGRATION_LOCK_ID,
    MigrationError,
    MigrationRunner,
)
from tests.conftest import TestDatabase
from tests.support.native_migrations import (
    connect,
    fresh_database,
    runner_for,
    table_migration,
    until_watching,
    use_versions_package,
)
from tests.support.pg_catalog import table_names

LOGGER = runner_module.__name__


@pytest.fixture
def fresh(pg_server) -> Iterator[TestDatabase]:
    with fresh_database(pg_server) as db:
        yield db


@pytest.fixture
def runner(fresh: TestDatabase) -> Iterator[MigrationRunner]:
    with runner_for(fresh.async_url) as r:
        yield r


def five_units(**overrides: dict[str, bool]) -> dict[str, str]:
    return {
        f"v{n:03d}_t{n}.py": table_migration(n, **overrides.get(f"v{n}", {})) for n in range(1, 6)
    }


def lock_is_free(sync_url: str) -> bool:
    with connect(sync_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_try_advisory_lock(%s)", (KAVEX_MIGRATION_LOCK_ID,))
        (free,) = cur.fetchone()
        if free:
            cur.execute("SELECT pg_advisory_unlock(%s)", (KAVEX_MIGRATION_LOCK_ID,))
        return bool(free)


def recorded(sync_url: str) -> list[tuple]:
    with connect(sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT version, description, applied_at, checksum, library_version "
            "FROM kavex.schema_versions ORDER BY version"
        )
        return cur.fetchall()


def test_package_surface_and_schema_property(runner: MigrationRunner) -> None:
    import kavex.providers.native.migrations as package

    assert package.__all__ == ["BaseMigration", "MigrationRunner", "MigrationError", "KAVEX_SCHEMA"]
    assert not issubclass(MigrationError, KavexError)
    assert runner.schema == "kavex"
    with pytest.raises(AttributeError):
        runner.schema = "public"  # type: ignore[misc]


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("?application_name=kx", {"application_name": "kx"}),
        ("?ssl=require", {"sslmode": "require"}),
        (
            "?ssl=verify-full&sslrootcert=/ca.pem",
            {"sslmode": "verify-full", "sslrootcert": "/ca.pem"},
        ),
        ("?ssl=require&sslmode=disable", {"sslmode": "disable"}),
        (
            "?prepared_statement_cache_size=0&command_timeout=5&connect_timeout=3",
            {"connect_timeout": "3"},
        ),
    ],
)
def test_sync_url_keeps_target_and_speaks_libpq(query: str, expected: dict[str, str]) -> None:
    engine = create_async_engine(f"postgresql+asyncpg://app:s3cret@db.example:6543/store{query}")
    r = MigrationRunner(engine)
    url = r._sync_engine.url
    assert (url.drivername, url.username, url.password, url.host, url.port, url.database) == (
        "postgresql+psycopg2",
        "app",
        "s3cret",
        "db.example",
        6543,
        "store",
    )
    assert dict(url.query) == expected
    r.close()


def test_unknown_ssl_value_is_refused_clearly() -> None:
    engine = create_async_engine("postgresql+asyncpg://u@h/d?ssl=maybe")
    with pytest.raises(MigrationError, match="Unsupported ssl value 'maybe'.*verify-full"):
        MigrationRunner(engine)


def test_missing_driver_is_reported_with_the_install_command(monkeypatch) -> None:
    def no_driver(*args, **kwargs):
        raise ModuleNotFoundError("No module named 'psycopg2'")

    monkeypatch.setattr(runner_module, "create_engine", no_driver)
    with pytest.raises(
        MigrationError, match=r"^Failed to create sync engine for migrations\. .*pip install"
    ) as info:
        MigrationRunner(create_async_engine("postgresql+asyncpg://u@h/d"))
    assert isinstance(info.value.__cause__, ModuleNotFoundError)


def test_construction_touches_no_database() -> None:
    r = MigrationRunner(create_async_engine("postgresql+asyncpg://u:p@127.0.0.1:1/none"))
    try:
        with pytest.raises(OperationalError):
            r.get_current_version()
    finally:
        r.close()


def test_the_kavex_search_path_is_the_migration_transaction_s_own(
    runner: MigrationRunner, fresh: TestDatabase
) -> None:
    """A migration's names without a schema land in kavex, while no connection of the runner
    carries a setting past its transaction (a pooler hands server connections on)."""
    seen: list[str] = []

    def step(ops, inspector) -> None:
        seen.append(ops.get_bind().execute(text("SHOW search_path")).scalar())

    runner._run_in_migration_transaction(step)  # before the schema exists
    assert seen == ["kavex"]
    with connect(fresh.sync_url) as plain, plain.cursor() as cur:
        cur.execute("SHOW search_path")
        (servers_own,) = cur.fetchone()
    with runner._sync_engine.connect() as conn:
        assert conn.execute(text("SHOW search_path")).scalar() == servers_own


def test_error_in_lock_scope_releases_the_key(runner: MigrationRunner, fresh: TestDatabase) -> None:
    with pytest.raises(RuntimeError, match="inside"), runner._acquire_migration_lock():
        assert not lock_is_free(fresh.sync_url)
        raise RuntimeError("inside")
    assert lock_is_free(fresh.sync_url)


def test_upgrade_applies_all_in_order_and_records_them(
    tmp_path, monkeypatch, runner: MigrationRunner, fresh: TestDatabase, caplog
) -> None:
    # Units named without leading zeros load in file-name order (10 before 9) but apply by version.
    units = {
        "v9_t9.py": table_migration(9),
        "v10_t10.py": table_migration(10),
        "v1_t1.py": table_migration(1),
    }
    use_versions_package(tmp_path, monkeypatch, units)
    with connect(fresh.sync_url) as conn, conn.cursor() as cur:
        cur.execute(f"ALTER DATABASE \"{fresh.name}\" SET timezone TO 'Pacific/Kiritimati'")
    assert runner.get_current_version() == 0
    assert [m.version for m in runner.get_pending_migrations()] == [1, 9, 10]

    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.run_migrations() == [1, 9, 10]

    messages = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]
    assert messages == [
        "Applying 3 migration(s)...",
        "Applying V1: table t1",
        "Applied V1",
        "Applying V9: table t9",
        "Applied V9",
        "Applying V10: table t10",
        "Applied V10",
    ]
    rows = recorded(fresh.sync_url)
    assert [(v, d) for v, d, *_ in rows] == [(1, "table t1"), (9, "table t9"), (10, "table t10")]
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    for _, _, applied_at, checksum, library_version in rows:
        assert applied_at.tzinfo is None and abs(now - applied_at) < timedelta(minutes=1)
        assert re.fullmatch("[0-9a-f]{64}", checksum)
        assert library_version and len(library_version) <= 20
    assert runner.get_current_version() == 10
    assert runner.get_pending_migrations() == []
    assert [m.version for m in runner.get_applied_migrations()] == [1, 9, 10]

    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.run_migrations() == []
    assert [r.getMessage() for r in caplog.records] == ["No pending migrations"]


@pytest.mark.parametrize(
    ("first_target", "first", "second_target", "second"),
    [
        (0, [], None, [1, 2, 3, 4, 5]),
        (3, [1, 2, 3], 2, []),
        (3, [1, 2, 3], 3, []),
        (3, [1, 2, 3], 99, [4, 5]),
        (None, [1, 2, 3, 4, 5], None, []),
    ],
)
def test_target_version(
    tmp_path, monkeypatch, runner, first_target, first, second_target, second
) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units())
    assert runner.run_migrations(first_target) == first
    assert runner.run_migrations(second_target) == second


SKIPPING_UNIT = """
from kavex.providers.native.migrations import BaseMigration


class Skipped(BaseMigration):
    version = 2
    description = "never applies"

    def pre_upgrade_check(self, inspector):
        return False

    def upgrade(self, ops, inspector):
        raise AssertionError("must not run")

    def downgrade(self, ops, inspector):
        pass
"""


def test_skipped_migration_is_not_recorded_and_counts_as_applied_later(
    tmp_path, monkeypatch, runner, fresh, caplog
) -> None:
    use_versions_package(
        tmp_path,
        monkeypatch,
        {"v001.py": table_migration(1), "v002.py": SKIPPING_UNIT, "v003.py": table_migration(3)},
    )
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.run_migrations() == [1, 3]
    assert "Skipping V2: pre_upgrade_check returned False" in caplog.messages
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 3]
    assert [m.version for m in runner.get_applied_migrations()] == [1, 2, 3]
    assert runner.get_pending_migrations() == []


def test_only_skipped_migrations_yield_nothing(tmp_path, monkeypatch, runner, caplog) -> None:
    use_versions_package(tmp_path, monkeypatch, {"v002.py": SKIPPING_UNIT})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.run_migrations() == []
    assert "Applying 1 migration(s)..." in caplog.messages
    assert "No pending migrations" not in caplog.messages


def test_failure_in_third_of_five_keeps_the_first_two(tmp_path, monkeypatch, runner, fresh) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units(v3={"fail_up": True}))
    with pytest.raises(MigrationError, match=r"^Failed to apply V3: boom up 3$") as info:
        runner.run_migrations()
    assert isinstance(info.value.__cause__, RuntimeError)
    with connect(fresh.sync_url) as conn:
        assert table_names(conn, "kavex") == {"schema_versions", "t1", "t2"}
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 2]
    assert lock_is_free(fresh.sync_url)


def test_two_runners_at_once_serialise_on_the_lock(tmp_path, monkeypatch, fresh) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units())
    barrier = threading.Barrier(2)
    results: list[list[int]] = []

    def run() -> None:
        with runner_for(fresh.async_url) as r:
            barrier.wait()
            results.append(r.run_migrations())

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [[], [1, 2, 3, 4, 5]]
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 2, 3, 4, 5]


# What a database or a role sets on its sessions


def limit_sessions(db: TestDatabase, scope: str, setting: str, milliseconds: int) -> None:
    """``setting`` for the sessions opened on ``db`` from now on: the database's own, or the
    role's in that database."""
    target = {"database": "DATABASE", "role": "ROLE CURRENT_USER IN DATABASE"}[scope]
    with connect(db.sync_url) as conn, conn.cursor() as cur:
        cur.execute(f'ALTER {target} "{db.name}" SET {setting} = {milliseconds}')


def pausing_unit(where: str, pause: str) -> str:
    """Version 1: table t1 with a column n, whose run stops at ``where`` (work on the client)
    for the statement ``pause``."""

    def at(place: str) -> str:
        return pause if where == place else "pass"

    return f"""
from sqlalchemy import Column, Integer, text

from kavex.providers.native.migrations import BaseMigration
from tests.support import native_migrations


class M001(BaseMigration):
    version = 1
    description = "t1 and its n"

    def pre_upgrade_check(self, inspector):
        {at("check")}
        return True

    def refuse_upgrade(self, connection, current_version):
        {at("refusal")}
        connection.execute(text("SELECT 1"))
        return None

    def upgrade(self, ops, inspector):
        ops.create_table("t1", Column("id", Integer, primary_key=True))
        {at("upgrade")}
        ops.add_column("t1", Column("n", Integer))

    def downgrade(self, ops, inspector):
        ops.drop_column("t1", "n")
        {at("downgrade")}
        ops.drop_table("t1")
"""


def idle_in_transaction_until_ended(db: TestDatabase) -> str:
    """A pause as long as the server lets a session sit idle in a transaction."""
    return f"native_migrations.until_the_server_ends_one({db.sync_url!r}, in_transaction=True)"


@pytest.mark.parametrize("scope", ["database", "role"])
@pytest.mark.parametrize("where", ["refusal", "upgrade", "downgrade"])
def test_a_migration_s_transaction_left_idle_outlives_the_idle_limit_of_its_sessions(
    tmp_path, monkeypatch, fresh: TestDatabase, where: str, scope: str
) -> None:
    # Operators set the limit to end forgotten transactions; a migration's is left idle only
    # while the client works between its statements (or is descheduled on a busy machine).
    unit = pausing_unit(where, idle_in_transaction_until_ended(fresh))
    use_versions_package(tmp_path, monkeypatch, {"v001_t1.py": unit})
    if where == "downgrade":
        with runner_for(fresh.async_url) as r:
            assert r.run_migrations() == [1]
    limit_sessions(fresh, scope, "idle_in_transaction_session_timeout", 200)
    with runner_for(fresh.async_url) as r:
        if where == "downgrade":
            assert r.rollback(force=True) == [1]
        else:
            assert r.run_migrations() == [1]
    with connect(fresh.sync_url) as conn:
        if where == "downgrade":
            assert table_names(conn, "kavex") == {"schema_versions"}
        else:
            assert table_names(conn, "kavex") == {"schema_versions", "t1"}
            with conn.cursor() as cur:
                cur.execute("SELECT n FROM kavex.t1")
    assert [row[0] for row in recorded(fresh.sync_url)] == ([] if where == "downgrade" else [1])
    assert lock_is_free(fresh.sync_url)


def test_a_run_keeps_its_lock_past_the_transaction_limit_of_its_sessions(
    tmp_path, monkeypatch, fresh: TestDatabase
) -> None:
    # The lock's transaction lasts the whole run by design: the server's limit on the length
    # of a transaction ended it midway, and with it the lock that keeps other runs out.
    with connect(fresh.sync_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM pg_settings WHERE name = 'transaction_timeout'")
        if not cur.fetchone()[0]:
            pytest.skip("this server sets no limit on the length of a transaction")
    units = {
        "v001_t1.py": pausing_unit("check", idle_in_transaction_until_ended(fresh)),
        "v002_t2.py": table_migration(2),
    }
    use_versions_package(tmp_path, monkeypatch, units)
    limit_sessions(fresh, "database", "transaction_timeout", 1000)
    with runner_for(fresh.async_url) as r:
        assert r.run_migrations() == [1, 2]
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 2]
    assert lock_is_free(fresh.sync_url)


def test_runs_at_once_outlive_the_idle_limit_of_sessions_outside_a_transaction(
    tmp_path, monkeypatch, fresh: TestDatabase
) -> None:
    # Between its asks for the lock a waiting run's session sits idle, as the runner's pooled
    # sessions do between its steps: the server ends them at the limit.
    waiting = "the waiting run"
    pause = f"native_migrations.until_a_session_named_ends({fresh.sync_url!r}, {waiting!r})"
    units = {"v001_t1.py": pausing_unit("check", pause), "v002_t2.py": table_migration(2)}
    use_versions_package(tmp_path, monkeypatch, units)
    # Well below the runner's longest pause between asks, so that a waiting run meets it.
    limit = int(runner_module._LOCK_LAST_PAUSE * 1000) // 5
    limit_sessions(fresh, "database", "idle_session_timeout", limit)
    results: dict[str, object] = {}

    def run(name: str, url: str) -> None:
        with runner_for(url) as r:
            try:
                results[name] = r.run_migrations()
            except Exception as exc:
                results[name] = exc

    holder = threading.Thread(target=run, args=("holder", fresh.async_url))
    holder.start()
    until_watching(fresh.sync_url)  # the holder is in its check, holding the lock
    named = f"{fresh.async_url}?application_name={quote(waiting)}"
    waiter = threading.Thread(target=run, args=("waiter", named))
    waiter.start()
    holder.join()
    waiter.join()
    assert results == {"holder": [1, 2], "waiter": []}
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 2]
    assert lock_is_free(fresh.sync_url)


def ending_the_lock_s_session_unit(db: TestDatabase, where: str) -> str:
    """Version 2: table t2, whose upgrade or downgrade (``where``) has the server end the
    session that holds the migration lock before the step's own work."""
    end = f"native_migrations.end_the_session_holding({db.sync_url!r}, {KAVEX_MIGRATION_LOCK_ID})"
    return f"""
from sqlalchemy import Column, Integer

from kavex.providers.native.migrations import BaseMigration
from tests.support import native_migrations


class M002(BaseMigration):
    version = 2
    description = "table t2"

    def upgrade(self, ops, inspector):
        {end if where == "upgrade" else "pass"}
        ops.create_table("t2", Column("id", Integer, primary_key=True))

    def downgrade(self, ops, inspector):
        {end if where == "downgrade" else "pass"}
        ops.drop_table("t2")
"""


@pytest.mark.parametrize("where", ["upgrade", "downgrade"])
def test_a_run_whose_lock_the_server_ends_stops_and_changes_nothing_more(
    tmp_path, monkeypatch, fresh: TestDatabase, where: str
) -> None:
    # The run holds the lock in a session of its own while it migrates in others: ended by
    # the server midway, the lock is free for another run, and this one must not go on.
    units = {
        "v001_t1.py": table_migration(1),
        "v002_t2.py": ending_the_lock_s_session_unit(fresh, where),
        "v003_t3.py": table_migration(3),
    }
    use_versions_package(tmp_path, monkeypatch, units)
    with runner_for(fresh.async_url) as r:
        if where == "upgrade":
            with pytest.raises(MigrationError, match="Failed to apply V2: the run lost the mig"):
                r.run_migrations()
            kept, tables = [1], {"schema_versions", "t1"}
        else:
            assert r.run_migrations() == [1, 2, 3]
            with pytest.raises(MigrationError, match="Failed to rollback V2: the run lost the"):
                r.rollback(steps=3, force=True)
            kept, tables = [1, 2], {"schema_versions", "t1", "t2"}
    assert [row[0] for row in recorded(fresh.sync_url)] == kept
    with connect(fresh.sync_url) as conn:
        assert table_names(conn, "kavex") == tables
    assert lock_is_free(fresh.sync_url)


# Rollback


def test_rollback_needs_force_and_a_step_before_touching_anything() -> None:
    r = MigrationRunner(create_async_engine("postgresql+asyncpg://u:p@127.0.0.1:1/none"))
    try:
        with pytest.raises(
            MigrationError,
            match=r"^Rollback is a destructive operation that may cause data loss\. Pass force=True to confirm this is intentional\.$",
        ):
            r.rollback()
        for steps in (0, -1):
            with pytest.raises(MigrationError, match="at least one step"):
                r.rollback(steps=steps, force=True)
    finally:
        r.close()


def test_rollback_with_nothing_applied(tmp_path, monkeypatch, runner, caplog) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units())
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.rollback(force=True) == []
    assert caplog.messages == ["No migrations to rollback"]


@pytest.mark.parametrize(("steps", "expected"), [(1, [5]), (3, [5, 4, 3]), (9, [5, 4, 3, 2, 1])])
def test_rollback_newest_first_with_warnings_first(
    tmp_path, monkeypatch, runner, fresh, caplog, steps, expected
) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units())
    runner.run_migrations()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert runner.rollback(steps=steps, force=True) == expected

    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [
        line for v in expected for line in (f"V{v} downgrade warnings:", f"  - t{v} is dropped")
    ]
    first_info = next(i for i, r in enumerate(caplog.records) if r.levelno == logging.INFO)
    assert all(r.levelno == logging.WARNING for r in caplog.records[:first_info])
    info = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert info == [
        line for v in expected for line in (f"Rolling back V{v}: table t{v}", f"Rolled back V{v}")
    ]

    kept = [v for v in range(1, 6) if v not in expected]
    with connect(fresh.sync_url) as conn:
        assert table_names(conn, "kavex") == {"schema_versions", *(f"t{v}" for v in kept)}
    assert [row[0] for row in recorded(fresh.sync_url)] == kept
    assert runner.run_migrations() == sorted(expected)


def test_failed_downgrade_in_the_middle(tmp_path, monkeypatch, runner, fresh) -> None:
    use_versions_package(tmp_path, monkeypatch, five_units(v4={"fail_down": True}))
    runner.run_migrations()
    with pytest.raises(MigrationError, match=r"^Failed to rollback V4: boom down 4$") as info:
        runner.rollback(steps=3, force=True)
    assert isinstance(info.value.__cause__, RuntimeError)
    with connect(fresh.sync_url) as conn:
        assert table_names(conn, "kavex") == {"schema_versions", "t1", "t2", "t3", "t4"}
    assert [row[0] for row in recorded(fresh.sync_url)] == [1, 2, 3, 4]
    assert lock_is_free(fresh.sync_url)


# Version table


def test_version_table_is_created_once(runner, caplog) -> None:
    runner._ensure_schema()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        runner._ensure_version_table()
        runner._ensure_version_table()
    assert caplog.messages.count("Created schema_versions table") == 1
    assert runner.get_current_version() == 0


def test_version_rows(tmp_path, monkeypatch, runner, fresh) -> None:
    use_versions_package(tmp_path, monkeypatch, {"v001.py": table_migration(1)})
    (migration,) = runner._load_migrations()
    runner._ensure_schema()
    runner._ensure_version_table()
    monkeypatch.setattr(
        runner_module.metadata, "version", lambda name: "1.2.3.dev456+g0123456789abcdef"
    )
    runner._record_version(migration)
    with pytest.raises(IntegrityError):
        runner._record_version(migration)
    runner._remove_version_record(7)  # no row: no error
    ((version, _, _, checksum, library_version),) = recorded(fresh.sync_url)
    assert (version, library_version) == (1, "1.2.3.dev456+g012345")
    assert checksum == runner._compute_checksum(migration)


def test_checksum_of_a_class_without_source_is_empty(runner) -> None:
    from kavex.providers.native.migrations.base import BaseMigration

    namespace: dict[str, object] = {"BaseMigration": BaseMigration}
    exec(
        "class NoSource(BaseMigration):\n"
        "    version = 1\n    description = 'x'\n"
        "    def upgrade(self, ops, inspector): pass\n"
        "    def downgrade(self, ops, inspector): pass\n",
        namespace,
    )
    assert runner._compute_checksum(namespace["NoSource"]()) == ""


@pytest.mark.parametrize(
    "error", [runner_module.metadata.PackageNotFoundError("kavex"), KeyError("Version")]
)
def test_lookup_failures_fall_back(tmp_path, monkeypatch, runner, error) -> None:
    use_versions_package(tmp_path, monkeypatch, {"v001.py": table_migration(1)})
    (migration,) = runner._load_migrations()

    def fail(*args: object) -> str:
        raise error

    monkeypatch.setattr(runner_module.metadata, "version", fail)
    monkeypatch.setattr(runner_module, "getsource", fail)
    assert (runner._compute_checksum(migration), runner._get_library_version()) == ("", "unknown")


# Discovery


def test_shipped_migrations_are_found_once(runner) -> None:
    migrations = runner._load_migrations()
    versions = [m.version for m in migrations]
    assert versions[0] == 1 and versions == sorted(versions) == list(range(1, len(versions) + 1))
    assert runner._load_migrations() is migrations


def test_missing_versions_directory_is_an_error(tmp_path, monkeypatch, runner) -> None:
    monkeypatch.setattr(runner_module, "_VERSIONS_DIR", tmp_path / "gone")
    for _ in range(2):  # nothing stored: the second call looks again
        with pytest.raises(MigrationError, match="Versions directory not found: .*gone"):
            runner._load_migrations()


NO_VERSION_AND_TWO_CLASSES = """
from kavex.providers.native.migrations import BaseMigration


class Base2(BaseMigration):
    description = "no version: not a migration"

    def upgrade(self, ops, inspector):
        pass

    def downgrade(self, ops, inspector):
        pass


class Zed(Base2):
    version = 4


class Alpha(Base2):
    version = 3
"""


def test_discovery_takes_lower_case_v_units_only(tmp_path, monkeypatch, runner) -> None:
    bad = "raise RuntimeError('must not be imported')\n"
    package = use_versions_package(
        tmp_path,
        monkeypatch,
        {
            "v002_pair.py": NO_VERSION_AND_TWO_CLASSES,
            "v001_nothing.py": "X = 1\n",
            "V005_upper.py": bad,
            "_v006.py": bad,
            "x007.py": bad,
        },
    )
    (package / "v008_notes.txt").write_text(bad)
    migrations = runner._load_migrations()
    assert [(type(m).__name__, m.version) for m in migrations] == [("Alpha", 3), ("Zed", 4)]


def test_empty_versions_package_is_stored(tmp_path, monkeypatch, runner) -> None:
    package = use_versions_package(tmp_path, monkeypatch, {})
    assert runner._load_migrations() == []
    (package / "v001.py").write_text(table_migration(1))
    assert runner._load_migrations() == []


@pytest.mark.parametrize(
    ("units", "lines"),
    [
        (
            {
                "v003_a.py": table_migration(3),
                "v003_b.py": table_migration(3).replace("M003", "Other"),
            },
            ["  Version 3: M003 AND Other"],
        ),
        (
            {
                "v1.py": table_migration(2).replace("M002", "First"),
                "v2.py": table_migration(2).replace("M002", "Second"),
                "v3.py": table_migration(2).replace("M002", "Third"),
                "v4.py": table_migration(1).replace("M001", "One"),
                "v5.py": table_migration(1).replace("M001", "Uno"),
            },
            [
                "  Version 1: One AND Uno",
                "  Version 2: First AND Second",
                "  Version 2: First AND Third",
            ],
        ),
        (
            {"v001.py": table_migration(1) + "\nAlias = M001\n"},
            ["  Version 1: M001 AND M001"],
        ),
    ],
)
def test_duplicate_versions_are_refused(tmp_path, monkeypatch, runner, units, lines) -> None:
    use_versions_package(tmp_path, monkeypatch, units)
    message = "Duplicate migration versions detected:\n" + "\n".join(lines)
    for _ in range(2):
        with pytest.raises(MigrationError) as info:
            runner._load_migrations()
        assert str(info.value) == message


def test_unit_that_fails_to_import(tmp_path, monkeypatch, runner, caplog) -> None:
    package = use_versions_package(
        tmp_path, monkeypatch, {"v001_broken.py": "raise ValueError('bad unit')\n"}
    )
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(MigrationError) as info:
        runner._load_migrations()
    expected = f"Failed to load migration {package / 'v001_broken.py'}: bad unit"
    assert str(info.value) == expected and caplog.messages == [expected]
    assert isinstance(info.value.__cause__, ValueError)
    (package / "v001_broken.py").write_text(table_migration(1))  # imported afresh next time
    assert [m.version for m in runner._load_migrations()] == [1]


def test_class_without_downgrade_fails_at_discovery(tmp_path, monkeypatch, runner) -> None:
    source = table_migration(1).replace("def downgrade", "def not_downgrade")
    use_versions_package(tmp_path, monkeypatch, {"v001.py": source})
    with pytest.raises(TypeError, match="abstract"):
        runner._load_migrations()
