"""The services the commands share: URL resolution, destination checks, key-store settings."""

from __future__ import annotations

import click
import pytest
from click.testing import CliRunner

from kavex.cli.services import (
    _build_api_key_config,
    _check_file_scheme_warning,
    _print_invalid_secret_scheme_error,
    is_secret_destination,
    resolve_database_url,
)
from tests.cli.conftest import file_secret

pytestmark = pytest.mark.usefixtures("development")

DIRECT = "postgresql+asyncpg://u@127.0.0.1/direct"


async def test_the_direct_url_wins_without_a_look_at_the_secret(tmp_path, capsys) -> None:
    missing = file_secret(tmp_path / "missing")
    assert await resolve_database_url(DIRECT, missing) == DIRECT
    assert capsys.readouterr().out == ""


async def test_an_empty_url_counts_as_absent(tmp_path, capsys) -> None:
    secret = tmp_path / "db-url"
    # The value is handed on exactly, untrimmed.
    secret.write_text(f" {DIRECT}\n")
    url = file_secret(secret)
    assert await resolve_database_url("", url) == f" {DIRECT}\n"
    assert capsys.readouterr().out == f"Fetching database URL from: {url}\n"


@pytest.mark.parametrize(("database_url", "secret"), [(None, None), ("", ""), ("", None)])
async def test_neither_url_is_refused(capsys, database_url, secret) -> None:
    with pytest.raises(click.ClickException) as refused:
        await resolve_database_url(database_url, secret)
    assert (
        refused.value.message == "Either --database-url or --database-url-secret must be provided"
    )
    assert capsys.readouterr().out == ""


async def test_an_unreadable_secret_is_a_click_error(tmp_path) -> None:
    with pytest.raises(click.ClickException) as refused:
        await resolve_database_url(None, file_secret(tmp_path / "missing"))
    assert refused.value.message.startswith(
        "Failed to fetch database URL from secret: Secret file not found: "
    )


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


def _warned(destination: str, dry_run: bool, allow: bool, answer: str = "") -> tuple[bool, str]:
    with CliRunner().isolation(input=answer) as (_, stderr, _):
        verdict = _check_file_scheme_warning(destination, dry_run, allow)
        return verdict, stderr.getvalue().decode()


@pytest.mark.parametrize("dry_run", [True, False])
@pytest.mark.parametrize("allow", [True, False])
def test_a_real_secret_manager_asks_nothing(dry_run: bool, allow: bool) -> None:
    assert _warned("vault://secret/key", dry_run, allow) == (True, "")


@pytest.mark.parametrize("allow", [True, False])
def test_a_dry_run_asks_nothing(allow: bool) -> None:
    assert _warned("file:///tmp/key", True, allow) == (True, "")


def test_the_override_flag_is_the_acknowledgement() -> None:
    verdict, stderr = _warned("file:///tmp/key", False, True)
    assert verdict is True
    assert stderr == (
        "WARNING: storing the key via file:// (plain text, chmod 600) because "
        "--allow-insecure-file-secret is set. Prefer a real secret manager.\n"
    )


@pytest.mark.parametrize(("answer", "verdict"), [("y\n", True), ("n\n", False), ("\n", False)])
def test_a_plain_file_asks(answer: str, verdict: bool) -> None:
    with CliRunner().isolation(input=answer) as (stdout, stderr, _):
        assert _check_file_scheme_warning("file:///tmp/key", False) is verdict
        assert stderr.getvalue().decode() == (
            "WARNING: Using file:// backend stores secrets in plain text!\n"
            "This should ONLY be used for local development.\n"
        )
        assert "Continue anyway? [y/N]" in stdout.getvalue().decode()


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
