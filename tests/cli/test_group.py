"""The command tree, the group's frame and its endings."""

from __future__ import annotations

import logging
import sys

import pytest

import kavex.cli
import kavex.cli.main
from kavex.cli.database_target import NO_URL
from kavex.cli.main import cli, main
from tests.cli.conftest import KEY_PROVIDER_MODULE, run

pytestmark = pytest.mark.usefixtures("development")

DEAD_URL = "postgresql+asyncpg://kavex:hunter2-secret@127.0.0.1:1/kavex"


def test_settings() -> None:
    # Read where the entry point's module binds them.
    settings = kavex.cli.main
    assert (settings.EXIT_SUCCESS, settings.EXIT_ALREADY_EXISTS, settings.EXIT_ERROR) == (0, 0, 1)
    assert settings.FILE_SCHEME == "file://"
    assert settings.POSTGRESQL_INSTALL_MSG == "Install with: pip install kavex[postgresql]"
    assert settings.VALID_SECRET_SCHEMES == (
        "aws-secretsmanager://",
        "vault://",
        "gcp-secretmanager://",
        settings.FILE_SCHEME,
    )


def test_package_exports_only_the_group() -> None:
    assert kavex.cli.__all__ == ["cli"]
    assert kavex.cli.cli is cli


def test_the_commands_and_their_names() -> None:
    assert sorted(cli.commands) == [
        "bootstrap",
        "bootstrap-admin",
        "db",
        "list-keys",
        "revoke",
        "rotate",
        "verify",
    ]
    assert sorted(cli.commands["db"].commands) == [  # type: ignore[attr-defined]
        "history",
        "pending",
        "rollback",
        "upgrade",
        "version",
    ]


@pytest.mark.parametrize(
    "args",
    [
        ["list_keys"],
        ["bootstrap_admin"],
        ["db", "db_version"],
        ["--version"],
        ["list-keys", "-v"],
        ["list-keys", "--tier", "PLATFORM"],
        ["rotate", "--output-secret", "vault://k"],
        ["db", "rollback", "--steps", "0"],
        ["db", "rollback", "--steps", "-1"],
        ["db", "upgrade", "--target", "two"],
    ],
)
def test_usage_errors_end_with_2_before_any_command_runs(args: list[str]) -> None:
    result = run(*args, "--database-url", DEAD_URL)
    assert result.exit_code == 2
    assert "Usage:" in result.stderr
    assert "Fetching" not in result.stdout


def test_help_runs_nothing() -> None:
    result = run("bootstrap", "--help")
    assert result.exit_code == 0
    assert "Create the initial PLATFORM tier API key securely." in result.stdout
    # The marked paragraphs keep their lines.
    assert "Security Requirements:\n  - The --output-secret MUST be" in result.stdout
    db_help = run("db")
    assert "Database migration commands." in db_help.output
    assert "upgrade" in db_help.output


@pytest.mark.parametrize("command", [["list-keys"], ["db", "version"], ["bootstrap-admin"]])
@pytest.mark.parametrize("verbose", [[], ["-v"], ["-v", "-v"]])
def test_a_missing_url_is_one_error_line_naming_every_source(
    verbose: list[str], command: list[str]
) -> None:
    if command == ["bootstrap-admin"]:
        command = [*command, "--email", "a@b.c"]
    result = run(*verbose, *command)
    assert result.exit_code == 1
    assert result.stderr == f"ERROR: {NO_URL}\n"
    assert result.stdout == ""


def test_main_always_ends_with_system_exit(monkeypatch) -> None:
    monkeypatch.setattr(sys, "argv", ["kavex", "db", "--help"])
    with pytest.raises(SystemExit) as ended:
        main()
    assert ended.value.code == 0


def test_logging_configured_before_is_left_alone() -> None:
    root = logging.getLogger()
    handler = logging.NullHandler()
    level = root.level
    root.addHandler(handler)
    try:
        before = list(root.handlers)
        run("-v", "list-keys")
        assert root.handlers == before
        assert root.level == level
    finally:
        root.removeHandler(handler)


@pytest.mark.parametrize(
    ("args", "module", "hint"),
    [
        (["list-keys"], KEY_PROVIDER_MODULE, False),
        (["bootstrap", "--output-secret", "vault://k"], KEY_PROVIDER_MODULE, True),
        (["bootstrap-admin", "--email", "a@b.c"], "kavex.providers.native.models", True),
        (["verify"], "kavex.providers.native.config", True),
        (["db", "version"], "kavex.providers.native.migrations", False),
        (["db", "rollback"], "kavex.providers.native.migrations", False),
    ],
)
def test_without_the_native_store_a_command_says_so(
    monkeypatch, args: list[str], module: str, hint: bool
) -> None:
    monkeypatch.setitem(sys.modules, module, None)
    result = run(*args, "--database-url", DEAD_URL)
    assert result.exit_code == 1
    lines = result.stderr.splitlines()
    assert lines[0].startswith("ERROR: PostgreSQL provider not available: ")
    assert lines[1:] == (["Install with: pip install kavex[postgresql]"] if hint else [])
    assert result.stdout == ""


@pytest.mark.parametrize(
    "args",
    [
        ["db", "version"],
        ["db", "history"],
        ["list-keys"],
        ["bootstrap-admin", "--email", "a@b.c"],
    ],
)
@pytest.mark.parametrize(
    "url",
    [
        DEAD_URL,
        "mysql://kavex:hunter2-secret@127.0.0.1/kavex",
        "postgresql+asyncpg://kavex:hunter2-secret@127.0.0.1:notaport/x",
    ],
)
def test_an_unexpected_failure_is_one_line_without_the_password(args: list[str], url: str) -> None:
    result = run(*args, "--database-url", url)
    assert result.exit_code == 1
    assert result.stderr.startswith("ERROR: ")
    assert "Traceback" not in result.output
    assert "hunter2" not in result.output
