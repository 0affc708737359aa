"""``kavex bootstrap`` against a real database, with keys in files and in moto."""

from __future__ import annotations

import json
import logging
import stat
from collections.abc import Iterator

import boto3
import pytest

from kavex.cli.bootstrap import bracketed, parse_scopes
from kavex.cli.errors import shown_database_url
from kavex.cli.group import CLIENT_LOGGERS
from kavex.providers.native.database_url import redact_database_url
from tests.cli.conftest import api_keys, file_secret, hidden_password, key_works, query, run

pytestmark = pytest.mark.usefixtures("development")

DEAD_URL = "postgresql+asyncpg://kavex:hunter2@127.0.0.1:1/kavex"

NOT_SHOWN = redact_database_url("")


@pytest.mark.parametrize(
    ("text", "scopes"),
    [
        ("keys:create,org:admin", ["keys:create", "org:admin"]),
        ("keys:create, org:admin", ["keys:create", "org:admin"]),
        (" a , ,b,a ", ["a", "b", "a"]),
        (" , ,", []),
        ("", []),
    ],
)
def test_scope_lists(text: str, scopes: list[str]) -> None:
    assert parse_scopes(text) == scopes


def test_bracket_notation() -> None:
    assert bracketed(["keys:create", "org:admin"]) == "['keys:create', 'org:admin']"
    assert bracketed([]) == "[]"


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        # Whole, so that a host or database named in error shows.
        (
            "postgresql+asyncpg://u:hunter2@db.example/kavex",
            "postgresql+asyncpg://u:***@db.example/kavex",
        ),
        ("postgresql://a:hunter2@h/db", "postgresql://a:***@h/db"),
        ("postgresql://h/db", "postgresql://h/db"),
        # One the store refuses: its scheme alone.
        ("postgresql://a:hunter2@h:notaport/db", f"postgresql://{NOT_SHOWN}"),
        ("", "(from secret)"),
    ],
)
def test_the_verbose_url_never_shows_the_password(url: str, shown: str) -> None:
    assert shown_database_url(url) == shown


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        # The driver takes a password in the query string as its own.
        (
            "postgresql+asyncpg://kavex@127.0.0.1:1/kavex?password=Qs7%40tail-secret",
            "postgresql+asyncpg://kavex@127.0.0.1:1/kavex?password=***",
        ),
        (
            "postgresql://kavex@127.0.0.1:1/kavex?sslmode=disable&password=Qs7-tail-secret",
            "postgresql://kavex@127.0.0.1:1/kavex?password=***&sslmode=disable",
        ),
        # A URL the toolkit cannot read, the "@" of the query's password last: its scheme alone.
        (
            "postgresql://kavex:pw@127.0.0.1:notaport/kavex?password=Qs7@tail-secret",
            f"postgresql://{NOT_SHOWN}",
        ),
    ],
)
def test_the_verbose_url_never_shows_a_password_in_its_query(tmp_path, url, shown) -> None:
    result = run(
        "-v",
        "bootstrap",
        "--database-url",
        url,
        "--output-secret",
        file_secret(tmp_path / "key"),
        "--dry-run",
    )
    said = result.stdout + result.stderr
    assert f"Database URL: {shown}" in result.stdout.splitlines(), said
    assert "Qs7" not in said and "tail-secret" not in said, said


@pytest.mark.parametrize("destination", ["/tmp/key", "file:/tmp/key", "AWS-SECRETSMANAGER://k"])
def test_a_destination_without_a_secret_scheme_ends_before_the_database(destination) -> None:
    result = run("bootstrap", "--database-url", DEAD_URL, "--output-secret", destination)
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr.splitlines()[0] == "ERROR: --output-secret must be a secret manager URL"
    assert len(result.stderr.splitlines()) == 9


def test_declining_the_plain_file_ends_the_command(tmp_path) -> None:
    secret = tmp_path / "key"
    result = run(
        "bootstrap", "--database-url", DEAD_URL, "--output-secret", file_secret(secret), input="n\n"
    )
    assert result.exit_code == 1
    assert result.stderr.startswith("WARNING: file:// secrets are kept in plain text")
    assert result.stderr.splitlines()[-1] == (
        "ERROR: not confirmed; pass --allow-insecure-file-secret to store the key in a file "
        "without this question."
    )
    assert not secret.exists()


def test_a_dry_run_creates_nothing(migrated_db, tmp_path) -> None:
    secret = tmp_path / "key"
    result = run(
        "-v",
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        file_secret(secret),
        "--scopes",
        " , ",
        "--dry-run",
    )
    assert result.exit_code == 0, result.output
    assert result.stdout.splitlines() == [
        f"Database URL: {hidden_password(migrated_db.async_url)}",
        f"Output secret: {file_secret(secret)}",
        "Key name: Platform Bootstrap Key",
        "Scopes: []",
        "DRY RUN: Configuration validated successfully.",
        "",
        "Would create PLATFORM key with:",
        "  Name: Platform Bootstrap Key",
        "  Scopes: []",
        f"  Output: {file_secret(secret)}",
    ]
    assert api_keys(migrated_db) == []
    assert query(migrated_db, "SELECT id FROM kavex.organizations") == []
    assert query(migrated_db, "SELECT name FROM kavex.roles") == []
    assert not secret.exists()


def test_the_first_key_goes_to_the_secret_only_and_a_second_run_changes_nothing(
    migrated_db, tmp_path
) -> None:
    secret = tmp_path / "keys" / "platform"
    args = (
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        file_secret(secret),
    )
    result = run(*args, "--allow-insecure-file-secret", "--scopes", "keys:create, org:admin")
    assert result.exit_code == 0, result.output
    key = secret.read_text()
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    assert key not in result.output
    [(key_id, name, tier, active, scopes, metadata)] = api_keys(migrated_db)
    assert (name, tier, active, json.loads(scopes)) == (
        "Platform Bootstrap Key",
        "platform",
        True,
        ["keys:create", "org:admin"],
    )
    assert json.loads(metadata) == {"bootstrap": True, "created_via": "cli"}
    assert key_works(migrated_db.async_url, key)
    lines = result.stdout.splitlines()
    assert lines[:2] == [
        "Creating PLATFORM tier API key...",
        f"Storing key in secret manager: {file_secret(secret)}",
    ]
    assert lines[2:9] == [
        "",
        "=" * 60,
        "PLATFORM tier API key created successfully!",
        "=" * 60,
        "",
        f"Key ID:      {key_id}",
        "Key Name:    Platform Bootstrap Key",
    ]
    assert lines[9:11] == ["Tier:        platform", "Scopes:      keys:create, org:admin"]
    assert lines[11].startswith("Created:     ")
    assert lines[12:] == [
        "",
        f"Secret stored in: {file_secret(secret)}",
        "",
        "IMPORTANT: The key was stored directly in the secret manager.",
        "It was NEVER displayed or logged for security reasons.",
    ]

    again = run(*args, "--dry-run")
    assert again.exit_code == 0
    # Standard error carries warnings and errors only.
    assert again.stderr == ""
    notice = again.stdout.splitlines()
    assert notice[:3] == [
        "PLATFORM key already exists (idempotent - no action needed).",
        "",
        "Existing keys: 1",
    ]
    assert notice[3].startswith(f"  - {key_id}: Platform Bootstrap Key (created: ")
    assert notice[-2:] == [
        "Use 'kavex rotate' to rotate an existing key.",
        "Use --force to create another PLATFORM key beside it (not recommended).",
    ]

    # --force makes another platform key, as its help says; the first one stays valid.
    forced = run(*args, "--force", "--allow-insecure-file-secret")
    assert forced.exit_code == 0, forced.output
    second = secret.read_text()
    assert second != key and second not in forced.output
    assert [row[2] for row in api_keys(migrated_db)] == ["platform", "platform"]
    assert key_works(migrated_db.async_url, key) and key_works(migrated_db.async_url, second)
    assert "Create another PLATFORM key even though one exists" in " ".join(
        run("bootstrap", "--help").stdout.split()
    )


@pytest.mark.parametrize(
    ("destination", "environment"),
    [
        # The file's folder cannot be made: the backend's own failure.
        ("file://{tmp}/a-file/key", "development"),
    ],
)
def test_a_key_the_secret_manager_did_not_take_is_never_committed(
    migrated_db, tmp_path, monkeypatch, destination: str, environment: str
) -> None:
    (tmp_path / "a-file").write_text("in the way")
    monkeypatch.setenv("ENV", environment)
    destination = destination.format(tmp=tmp_path)
    args = ("bootstrap", "--database-url", migrated_db.async_url, "--output-secret", destination)
    result = run(*args, input="y\n")
    assert result.exit_code == 1
    errors = result.stderr.splitlines()
    assert any(line.startswith("ERROR: Failed to store in secret manager: ") for line in errors)
    assert "Rolling back API key creation..." in errors
    assert api_keys(migrated_db) == []

    monkeypatch.setenv("ENV", "development")
    retried = run(
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        file_secret(tmp_path / "key"),
        "--allow-insecure-file-secret",
    )
    assert retried.exit_code == 0, retried.output
    assert len(api_keys(migrated_db)) == 1


def test_the_key_goes_to_aws_with_its_version(migrated_db, aws_sdk) -> None:
    destination = "aws-secretsmanager://kavex/platform-key?region=eu-west-1"
    result = run(
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        destination,
        "--kms-key",
        "alias/kavex",
    )
    assert result.exit_code == 0, result.output
    client = boto3.client("secretsmanager", region_name="eu-west-1")
    stored = client.get_secret_value(SecretId="kavex/platform-key")
    assert f"Secret version:   {stored['VersionId']}" in result.stdout
    assert client.describe_secret(SecretId="kavex/platform-key")["KmsKeyId"] == "alias/kavex"
    assert stored["SecretString"] not in result.output
    assert key_works(migrated_db.async_url, stored["SecretString"])


class _Kept(logging.Handler):
    """Every record that reaches it, whatever its level."""

    def __init__(self, loggers: list[logging.Logger]) -> None:
        super().__init__(logging.DEBUG)
        self.loggers = loggers  # where it was added
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


@pytest.fixture
def embedding_logging(request) -> Iterator[_Kept]:
    """The logging a program that runs the command line may have set: a root handler at DEBUG,
    and maybe the client library's own loggers turned up with a handler of their own."""
    loggers = [logging.getLogger(), *map(logging.getLogger, request.param)]
    kept = _Kept(loggers)
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.DEBUG)
        logger.addHandler(kept)
    try:
        yield kept
    finally:
        for logger, level in zip(loggers, levels, strict=True):
            logger.removeHandler(kept)
            logger.setLevel(level)


@pytest.mark.parametrize("verbose", [[], ["-v"]], ids=["quiet", "verbose"])
@pytest.mark.parametrize(
    "embedding_logging",
    [(), ("botocore", "botocore.endpoint", "urllib3")],
    ids=["root-at-debug", "clients-at-debug"],
    indirect=True,
)
def test_no_client_library_logs_the_key_whatever_the_caller_set(
    migrated_db, aws_sdk, embedding_logging: _Kept, verbose: list[str]
) -> None:
    result = run(
        *verbose,
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        "aws-secretsmanager://kavex/platform-key?region=eu-west-1",
    )
    records = list(embedding_logging.records)  # the command's, not the look-up's below
    assert result.exit_code == 0, result.output
    client = boto3.client("secretsmanager", region_name="eu-west-1")
    key = client.get_secret_value(SecretId="kavex/platform-key")["SecretString"]
    assert sum(key in record.getMessage() for record in records) == 0  # counted, never shown
    clients = tuple(f"{name}." for name in CLIENT_LOGGERS)
    chatty = {r.name for r in records if r.levelno < logging.WARNING}
    assert not {name for name in chatty if name in CLIENT_LOGGERS or name.startswith(clients)}
    # What the calling program set is back once the command is done.
    for logger in embedding_logging.loggers:
        assert (logger.level, embedding_logging in logger.handlers) == (logging.DEBUG, True)


def test_a_database_url_from_a_secret(migrated_db, tmp_path) -> None:
    url_secret = tmp_path / "db-url"
    url_secret.write_text(migrated_db.async_url)
    result = run(
        "bootstrap",
        "--database-url-secret",
        file_secret(url_secret),
        "--output-secret",
        "vault://secret/kavex",
        "--dry-run",
    )
    assert result.exit_code == 0, result.output
    assert result.stdout.splitlines()[0] == f"Fetching database URL from: {file_secret(url_secret)}"


def test_an_unreachable_database_is_a_connection_failure(tmp_path) -> None:
    result = run("bootstrap", "--database-url", DEAD_URL, "--output-secret", "vault://secret/k")
    assert result.exit_code == 1
    assert result.stderr == (
        "ERROR: Cannot reach the database (database URL from --database-url): "
        "Connection refused: Connect call failed ('127.0.0.1', 1)\n"
    )
    assert "hunter2" not in result.output


def test_an_interrupted_store_leaves_no_key(migrated_db, monkeypatch) -> None:
    async def interrupted(*_: object) -> None:
        raise KeyboardInterrupt

    monkeypatch.setattr("kavex.cli.secrets.VaultBackend.store_secret", interrupted)
    result = run(
        "bootstrap", "--database-url", migrated_db.async_url, "--output-secret", "vault://k"
    )
    assert (result.exit_code, result.stderr.splitlines()[-1]) == (130, "ERROR: interrupted.")
    assert api_keys(migrated_db) == []


def test_a_refused_commit_says_what_the_secret_holds(migrated_db, tmp_path, monkeypatch) -> None:
    async def refused(self: object) -> None:
        raise RuntimeError("connection lost")

    monkeypatch.setattr("kavex.cli.key_transaction.HeldTransaction.commit", refused)
    secret = file_secret(tmp_path / "key")
    result = run(
        "bootstrap",
        "--database-url",
        migrated_db.async_url,
        "--output-secret",
        secret,
        "--allow-insecure-file-secret",
    )
    assert result.exit_code == 1
    assert result.stderr.splitlines()[-2:] == [
        "ERROR: Failed to commit the new key: connection lost",
        f"ERROR: The secret at {secret} holds a key the database does not accept; "
        "run the command again.",
    ]
    assert api_keys(migrated_db) == []
