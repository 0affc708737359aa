"""``kavex verify``: configuration and database checks with their exit statuses."""

from __future__ import annotations

import secrets

import pytest
from cryptography.fernet import Fernet

from kavex.cli.database_target import NO_URL
from tests.cli.conftest import run

pytestmark = pytest.mark.usefixtures("development")

SECRET_KEY = secrets.token_urlsafe(32)
ENCRYPTION_KEY = Fernet.generate_key().decode()
DEAD_URL = "postgresql+asyncpg://kavex:hunter2@127.0.0.1:1/kavex"


@pytest.fixture(scope="module")
def migrated(database) -> str:
    assert run("db", "upgrade", "--database-url", database.async_url).exit_code == 0
    return database.async_url


def test_no_url_even_without_the_connection_test() -> None:
    result = run("verify", "--no-test-connection")
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr == f"ERROR: {NO_URL}\n"


@pytest.mark.parametrize(
    ("environment", "refused"),
    [
        ({}, "The built-in default secret_key cannot be used outside development"),
        ({"KAVEX_SECRET_KEY": ""}, "The built-in default secret_key cannot be used"),
        ({"KAVEX_SECRET_KEY": "hunter2-short"}, "secret_key is too short (13 chars)"),
        ({"KAVEX_SECRET_KEY": SECRET_KEY}, "encryption_key or crypto_config.encryption_keys"),
    ],
)
def test_production_refuses_the_defaults_before_the_header(
    monkeypatch, environment: dict[str, str], refused: str
) -> None:
    monkeypatch.setenv("ENV", "production")
    result = run("verify", "--database-url", DEAD_URL, env=environment)
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr.startswith("ERROR: Invalid configuration: ")
    assert refused in result.stderr
    assert "Value error" not in result.stderr  # pydantic's prefix of a validator's message
    assert "hunter2" not in result.stderr


def test_a_sound_deployment_passes(migrated: str) -> None:
    args = ("verify", "--database-url", migrated, "--secret-key", SECRET_KEY)
    result = run(*args, "--encryption-key", ENCRYPTION_KEY, "--strict")
    assert result.exit_code == 0, result.output
    lines = result.stdout.splitlines()
    assert lines[:5] == [
        "Kavex Configuration Verification",
        "=" * 40,
        "",
        "Running full verification (with database connection test)...",
        "",
    ]
    assert "Status: PASSED" in lines
    assert "CHECKS PERFORMED:" not in lines
    assert lines[-2:] == ["", "VERIFICATION PASSED"]
    verbose = run("-v", *args, env={"KAVEX_ENCRYPTION_KEY": ENCRYPTION_KEY})
    assert "CHECKS PERFORMED:" in verbose.stdout.splitlines()
    assert "  [OK] database_connection" in verbose.stdout.splitlines()


def test_warnings_fail_only_in_strict_mode(migrated: str) -> None:
    lenient = run("verify", "--database-url", migrated, "--no-test-connection")
    assert lenient.exit_code == 0
    assert "Running config-only verification (no database connection)..." in lenient.stdout
    assert "  [WARN] " in lenient.stdout
    strict = run("verify", "--database-url", migrated, "--no-test-connection", "--strict")
    assert strict.exit_code == 1
    assert strict.stdout.endswith("\n\n")
    assert strict.stderr == "VERIFICATION FAILED (strict mode: warnings treated as errors)\n"


@pytest.mark.parametrize("strict", [[], ["--strict"]])
def test_an_unreachable_database_fails(strict: list[str]) -> None:
    result = run("verify", "--database-url", DEAD_URL, *strict)
    assert result.exit_code == 1
    assert "Cannot connect to database" in result.stdout
    assert result.stdout.endswith("\n\n")
    assert result.stderr == "VERIFICATION FAILED\n"
    assert "hunter2" not in result.output


# URLs the toolkit reads otherwise than a plain reading of their authority: on the real server
# (loopback only) each would reach a database, or a host, named by a piece of the password.
TWO_WAY_URLS = {
    "an '@' and a '/' in the password": ("postgres:p@{host}:{port}/w0rd@db/app", "w0rd@db"),
    "a '/' before the user's ':'": ("postgres@{host}:{port}/ro:S3cr3tPW@x/app", "S3cr3tPW"),
    "a second '@' in the user": ("pg@adm:S3cr3tPW@{host}:{port}/app", "S3cr3tPW"),
    "a sign before the port": ("postgres:S3cr3tPW@{host}:+{port}/app", "S3cr3tPW"),
}


@pytest.mark.parametrize("shape", TWO_WAY_URLS)
@pytest.mark.parametrize(
    "command",
    [
        ["verify", "--secret-key", SECRET_KEY],
        ["-v", "bootstrap", "--output-secret", "file:///nonexistent/key", "--dry-run"],
    ],
    ids=["verify", "-v bootstrap"],
)
def test_a_url_read_two_ways_is_refused_and_shows_no_piece_of_its_password(
    pg_server, command: list[str], shape: str
) -> None:
    written, password = TWO_WAY_URLS[shape]
    url = "postgresql+asyncpg://" + written.format(host=pg_server.host, port=pg_server.port)
    result = run(*command, "--database-url", url)
    assert result.exit_code == 1
    assert "cannot be read as written" in result.output, result.output
    pieces = {password[i : i + 4] for i in range(len(password) - 3)}
    assert not {piece for piece in pieces if piece in result.output}, result.output


def test_a_secret_of_the_query_is_hidden_as_the_password_is() -> None:
    url = "postgresql+asyncpg://kavex@127.0.0.1:1/kavex?sslpassword=Qs7-ssl-secret&sslmode=disable"
    result = run(
        "-v", "bootstrap", "--database-url", url, "--output-secret", "file:///x/key", "--dry-run"
    )
    shown = "postgresql+asyncpg://kavex@127.0.0.1:1/kavex?sslmode=disable&sslpassword=***"
    assert f"Database URL: {shown}" in result.stdout.splitlines(), result.output
    assert "Qs7" not in result.output and "ssl-secret" not in result.output
