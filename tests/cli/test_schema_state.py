"""Only the ``db`` commands change the schema: every other command, each a real ``kavex``
process, leaves a database without the Kavex schema (a mistyped URL, say) as it found it and
says in one line what makes it."""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.cli.conftest import LATEST_VERSION, clean_environment, file_secret, kavex, query
from tests.conftest import TestDatabase
from tests.support.silent_server import silent_server

MISSING = (
    "ERROR: The database has no Kavex schema (database URL from KAVEX_DATABASE_URL): "
    "`kavex db upgrade` creates it."
)


def commands(secret: str) -> list[list[str]]:
    return [
        ["list-keys"],
        ["revoke", "--key-id", "k1", "--confirm"],
        ["rotate", "--key-id", "k1", "--output-secret", secret],
        ["bootstrap", "--output-secret", secret, "--dry-run"],
        ["bootstrap", "--output-secret", secret, "--allow-insecure-file-secret"],
        ["bootstrap-admin", "--email", "ada@example.com", "--dry-run"],
        ["bootstrap-admin", "--email", "ada@example.com"],
    ]


COMMAND_IDS = [
    "list-keys",
    "revoke",
    "rotate",
    "bootstrap-dry-run",
    "bootstrap",
    "bootstrap-admin-dry-run",
    "bootstrap-admin",
]


def _schema(db: TestDatabase) -> list[tuple[str]]:
    return query(db, "SELECT nspname::text FROM pg_namespace WHERE nspname = 'kavex'")


@pytest.mark.parametrize("index", range(len(COMMAND_IDS)), ids=COMMAND_IDS)
def test_a_database_without_the_schema_is_left_as_it_was(
    fresh_db: TestDatabase, tmp_path: Path, index: int
) -> None:
    args = commands(file_secret(tmp_path / "key"))[index]
    env = clean_environment(ENV="development", KAVEX_DATABASE_URL=fresh_db.async_url)
    done = kavex(*args, env=env, input="")
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.splitlines() == [MISSING]
    assert "No API keys found." not in done.stdout
    assert _schema(fresh_db) == []
    assert not (tmp_path / "key").exists()


def test_a_schema_behind_the_installation_is_named_with_what_is_pending(
    fresh_db: TestDatabase,
) -> None:
    env = clean_environment(ENV="development", KAVEX_DATABASE_URL=fresh_db.async_url)
    assert kavex("db", "upgrade", "--target", "3", env=env).returncode == 0
    done = kavex("list-keys", env=env)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"ERROR: The Kavex schema is at V003 and this installation needs V{LATEST_VERSION:03d} "
        "(database URL from KAVEX_DATABASE_URL): `kavex db upgrade` applies the "
        f"{LATEST_VERSION - 3} pending migration(s)."
    ]
    assert query(fresh_db, "SELECT max(version) FROM kavex.schema_versions") == [(3,)]


def test_verify_fails_a_database_without_the_schema_and_lists_its_checks(
    fresh_db: TestDatabase,
) -> None:
    env = clean_environment(ENV="development", KAVEX_DATABASE_URL=fresh_db.async_url)
    done = kavex("verify", env=env)
    assert done.returncode == 1
    assert "VERIFICATION PASSED" not in done.stdout
    assert done.stderr.splitlines() == ["VERIFICATION FAILED"]
    lines = done.stdout.splitlines()
    assert "  [ERROR] schema: Kavex schema 'kavex' does not exist" in lines
    checks = lines[lines.index("CHECKS PERFORMED:") + 2 :]
    assert "  [OK] database_connection" in checks
    assert "  [ERROR] schema_exists" in checks
    assert _schema(fresh_db) == []


@pytest.mark.parametrize(
    "args",
    [
        ["list-keys"],
        ["revoke", "--key-id", "k1", "--confirm"],
        ["rotate", "--key-id", "k1", "--output-secret", "vault://secret/k"],
        ["bootstrap", "--output-secret", "vault://secret/k"],
        ["bootstrap-admin", "--email", "ada@example.com"],
        ["db", "upgrade"],
        ["db", "version"],
    ],
    ids=" ".join,
)
def test_a_database_that_never_answers_is_asked_once(args: list[str]) -> None:
    # One connection, so one wait of the time-out the error line names (not one per driver).
    with silent_server() as silent:
        url = f"postgresql+asyncpg://app@127.0.0.1:{silent.port}/kavex"
        env = clean_environment(KAVEX_DATABASE_URL=url, KAVEX_DATABASE_CONNECT_TIMEOUT="1")
        done = kavex(*args, env=env)
        assert done.returncode == 1
        assert done.stderr.rstrip().endswith(
            "no answer within 1 s; --connect-timeout (or "
            "KAVEX_DATABASE_CONNECT_TIMEOUT) sets the wait"
        )
        assert silent.accepted == 1
