"""The services the commands share: destination checks, key-store settings."""

from __future__ import annotations

import pytest
from click.testing import CliRunner

from kavex.cli.secrets.file import DEVELOPMENT_WARNING, take_plain_text_warning
from kavex.cli.services import (
    _build_api_key_config,
    _print_invalid_secret_scheme_error,
    check_secret_destination,
    is_secret_destination,
)

pytestmark = pytest.mark.usefixtures("development")

DIRECT = "postgresql+asyncpg://u@127.0.0.1/direct"


@pytest.mark.parametrize(
    ("destination", "accepted"),
    [
        ("file:///tmp/key", True),
        ("aws-secretsmanager://kavex/key", True),
        ("vault://secret/key", True),
        ("gcp-secretmanager://project/key", True),
        ("file:/tmp/key", False),
        ("/tmp/key", False),
        ("AWS-SECRETSMANAGER://kavex/key", False),
        ("https://example.com/key", False),
    ],
)
def test_destination_schemes(destination: str, accepted: bool) -> None:
    assert is_secret_destination(destination) is accepted


def _checked(destination: str, dry_run: bool, allow: bool, answer: str = "") -> tuple[int, str]:
    """The check's ending (0 when it lets the command go on) and its standard error."""
    with CliRunner().isolation(input=answer) as (_, stderr, _):
        try:
            check_secret_destination(destination, dry_run, allow)
        except SystemExit as ended:
            return int(ended.code or 0), stderr.getvalue().decode()
        return 0, stderr.getvalue().decode()


@pytest.mark.parametrize("dry_run", [True, False])
@pytest.mark.parametrize("allow", [True, False])
def test_a_real_secret_manager_asks_nothing(dry_run: bool, allow: bool) -> None:
    assert _checked("vault://secret/key", dry_run, allow) == (0, "")


@pytest.mark.parametrize("allow", [True, False])
def test_a_dry_run_asks_nothing(allow: bool) -> None:
    assert _checked("file:///tmp/key", True, allow) == (0, "")


@pytest.mark.parametrize("environment", ["development", "production"])
def test_the_override_flag_is_the_acknowledgement(monkeypatch, environment: str) -> None:
    # Nothing is asked nor said here: the file backend's one warning comes with the store.
    monkeypatch.setenv("ENV", environment)
    assert _checked("file:///tmp/key", False, True) == (0, "")


REFUSED_OUTSIDE_DEVELOPMENT = (
    "ERROR: file:// secrets are plain text and refused outside development (ENV is "
    "'production'): use a secret manager, or pass --allow-insecure-file-secret (or set "
    "KAVEX_ALLOW_INSECURE_FILE_SECRET=true) to store the key in a file anyway.\n"
)


@pytest.mark.parametrize("dry_run", [False, True])
def test_a_plain_file_outside_development_is_refused_before_any_question(
    monkeypatch, dry_run: bool
) -> None:
    monkeypatch.setenv("ENV", "production")
    assert _checked("file:///tmp/key", dry_run, False, answer="y\n") == (
        1,
        REFUSED_OUTSIDE_DEVELOPMENT,
    )


@pytest.mark.parametrize(("answer", "status"), [("y\n", 0), ("n\n", 1), ("\n", 1), ("", 1)])
def test_a_plain_file_in_development_asks(answer: str, status: int) -> None:
    with CliRunner().isolation(input=answer) as (stdout, stderr, _):
        try:
            check_secret_destination("file:///tmp/key", False, False)
            ended = 0
        except SystemExit as exc:
            ended = int(exc.code or 0)
        lines = stderr.getvalue().decode().splitlines()
        if answer:
            assert "Store the key in a plain file anyway? [y/N]" in stdout.getvalue().decode()
    assert ended == status
    # The file backend's one warning, given with the question and not again at the store.
    assert lines[:1] == [f"WARNING: {DEVELOPMENT_WARNING}"]
    assert take_plain_text_warning() is None
    # No answer (a script) ends with the flag that asks nothing, not with "Aborted!".
    assert lines[1:] == (
        []
        if status == 0
        else [
            "ERROR: not confirmed; pass --allow-insecure-file-secret to store the key in a "
            "file without this question."
        ]
    )


def test_the_invalid_scheme_listing() -> None:
    with CliRunner().isolation() as (stdout, stderr, _):
        _print_invalid_secret_scheme_error()
        assert stdout.getvalue() == b""
        lines = stderr.getvalue().decode().splitlines()
    assert lines[0] == "ERROR: --output-secret must be a secret manager URL"
    assert lines[-1] == "Plain text output is NOT supported for security reasons."
    assert len(lines) == 9


def test_the_key_store_settings_need_no_keys_in_production(monkeypatch) -> None:
    monkeypatch.setenv("ENV", "production")
    config = _build_api_key_config(DIRECT)
    assert config.database_url == DIRECT
    assert (config.enable_auth_hosting, config.enable_third_party_provider) == (False, False)
    assert config.enable_partner_registry is False
    assert config.encryption_key is None
