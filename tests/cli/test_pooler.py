"""The command line behind Debian's PgBouncer with its defaults, in session and in transaction
mode: migrations up and down, two upgrades at once, and the commands that work on the store."""

from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.cli.conftest import LATEST_VERSION, clean_environment, kavex, query, run
from tests.conftest import TestDatabase
from tests.support import pgbouncer, postgres

# Each test starts its commands through the worker's own pooler, and shares nothing of the
# module: the long ones run beside each other.
pytestmark = [pytest.mark.long, pytest.mark.spread]


@pytest.fixture(params=pgbouncer.MODES)
def pooled_env(
    request: pytest.FixtureRequest,
    pgbouncer_in: Callable[[str], pgbouncer.Bouncer],
    fresh_db: TestDatabase,
) -> dict[str, str]:
    """The variables of a command on the test's database through the pooler, which they name."""
    pooler = pgbouncer_in(request.param)
    return clean_environment(
        KAVEX_DATABASE_URL=pooler.server.async_url(fresh_db.name),
        KAVEX_DATABASE_POOLER=request.param,
    )


def _versions(db: TestDatabase) -> list[int]:
    return [row[0] for row in query(db, "SELECT version FROM kavex.schema_versions ORDER BY 1")]


def test_migrations_go_up_and_down_through_the_pooler(
    pooled_env: dict[str, str], fresh_db: TestDatabase
) -> None:
    up = kavex("db", "upgrade", env=pooled_env)
    assert up.returncode == 0, up.stderr
    assert f"Successfully applied {LATEST_VERSION} migration(s):" in up.stdout.splitlines()
    down = kavex("db", "rollback", "--steps", "3", "--force", env=pooled_env)
    assert down.returncode == 0, down.stderr
    assert _versions(fresh_db) == list(range(1, LATEST_VERSION - 2))
    status = kavex("db", "version", env=pooled_env)
    assert status.stdout.splitlines()[-1] == "Status: 3 migration(s) pending", status.stderr
    again = kavex("db", "upgrade", env=pooled_env)
    assert again.returncode == 0, again.stderr
    assert _versions(fresh_db) == list(range(1, LATEST_VERSION + 1))
    history = kavex("db", "history", env=pooled_env)
    assert history.stdout.splitlines()[-1] == f"Total: {LATEST_VERSION} migration(s) applied"


def test_two_upgrades_at_once_through_the_pooler_apply_each_version_once(
    pooled_env: dict[str, str], fresh_db: TestDatabase
) -> None:
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda _: kavex("db", "upgrade", env=pooled_env), range(2)))
    assert [run.returncode for run in runs] == [0, 0], [run.stderr for run in runs]
    assert _versions(fresh_db) == list(range(1, LATEST_VERSION + 1))


def test_upgrades_at_once_through_a_transaction_pooler_of_two_server_connections(
    pg_server: postgres.Server, fresh_db: TestDatabase
) -> None:
    # An upgrade holds the lock in one transaction and migrates in others: one that waits for
    # the lock must not keep a server connection the holder needs meanwhile. The pooler's wait
    # for a server connection is bounded, so that a run that could never get one fails.
    with pgbouncer.running(
        pg_server, "transaction", default_pool_size=2, query_wait_timeout=30
    ) as pooler:
        env = clean_environment(
            KAVEX_DATABASE_URL=pooler.server.async_url(fresh_db.name),
            KAVEX_DATABASE_POOLER="transaction",
        )
        with ThreadPoolExecutor(3) as pool:
            runs = list(pool.map(lambda _: kavex("db", "upgrade", env=env), range(3)))
    assert [run.returncode for run in runs] == [0, 0, 0], [run.stderr for run in runs]
    assert _versions(fresh_db) == list(range(1, LATEST_VERSION + 1))


def test_the_store_s_commands_work_through_the_pooler(
    pooled_env: dict[str, str], fresh_db: TestDatabase
) -> None:
    assert kavex("db", "upgrade", env=pooled_env).returncode == 0
    admin = kavex("bootstrap-admin", "--email", "ada@example.com", env=pooled_env)
    assert admin.returncode == 0, admin.stderr
    assert "PLATFORM_ADMIN user created successfully!" in admin.stdout.splitlines()
    listed = kavex("list-keys", env=pooled_env)
    assert listed.returncode == 0, listed.stderr
    checked = kavex("verify", env={**pooled_env, "ENV": "development"})
    assert checked.returncode == 0, checked.stdout
    assert "[ERROR]" not in checked.stdout


def test_processes_one_after_another_on_a_session_pooler_that_resets_nothing(
    pg_server: postgres.Server, fresh_db: TestDatabase
) -> None:
    # An empty server_reset_query hands a server connection to the next client with the
    # statements the last one prepared; two server connections make the next process meet them.
    with pgbouncer.running(pg_server, "session", server_reset_query="", default_pool_size=2) as p:
        env = clean_environment(
            KAVEX_DATABASE_URL=p.server.async_url(fresh_db.name), KAVEX_DATABASE_POOLER="session"
        )
        assert kavex("db", "upgrade", env=env).returncode == 0
        for _ in range(3):
            listed = kavex("list-keys", env=env)
            assert listed.returncode == 0, listed.stderr
            assert "No API keys found." in listed.stdout


@pytest.mark.parametrize("spelled", ["Transaction", " transaction ", "  "])
def test_the_pooler_setting_is_read_as_a_service_reads_it(
    pgbouncer_in: Callable[[str], pgbouncer.Bouncer], fresh_db: TestDatabase, spelled: str
) -> None:
    pooler = pgbouncer_in("transaction")
    env = clean_environment(
        KAVEX_DATABASE_URL=pooler.server.async_url(fresh_db.name), KAVEX_DATABASE_POOLER=spelled
    )
    assert kavex("db", "upgrade", env=env).returncode == 0
    listed = kavex("list-keys", env=env)
    assert listed.returncode == 0, listed.stderr


def test_a_pooler_setting_that_names_no_mode_is_refused_as_a_service_refuses_it() -> None:
    refused = run("list-keys", env={"KAVEX_DATABASE_URL": "x", "KAVEX_DATABASE_POOLER": "bogus"})
    assert refused.exit_code == 2
    for named in ("KAVEX_DATABASE_POOLER", "'none', 'session', 'transaction'", "'bogus'"):
        assert named in refused.stderr
