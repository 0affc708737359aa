"""``kavex verify``: a deployment's native store settings and database, checked from the
shell before the application meets them."""

from __future__ import annotations

from typing import Any

import click

from kavex.cli.database_target import database_options, resolve_database_target
from kavex.cli.errors import describe_error
from kavex.cli.group import EXIT_ERROR, async_command, cli, fail, is_verbose
from kavex.cli.native_store import load_native


def _config_class() -> type:
    from kavex.providers.native.config import NativeConfig

    return NativeConfig


@cli.command()
@database_options
@click.option(
    "--secret-key",
    envvar="KAVEX_SECRET_KEY",
    show_envvar=True,
    help="JWT signing secret key (prefer the variable: a command line is seen by others)",
)
@click.option(
    "--encryption-key",
    envvar="KAVEX_ENCRYPTION_KEY",
    show_envvar=True,
    help=(
        "Fernet encryption key for third-party integrations, where KAVEX_CRYPTO_* hold no "
        "keys (prefer the variable: a command line is seen by others)"
    ),
)
@click.option(
    "--test-connection/--no-test-connection",
    default=True,
    help="Test database connectivity (default: yes)",
)
@click.option("--strict", is_flag=True, help="Treat warnings as errors")
@click.pass_context
@async_command
async def verify(
    ctx: click.Context,
    secret_key: str | None,
    encryption_key: str | None,
    test_connection: bool,
    strict: bool,
) -> None:
    """Verify Kavex configuration for Build Verification Testing (BVT).

    Use this command during deployment to catch configuration issues early.
    It validates all settings and optionally tests database connectivity.

    \b
    Checks performed:
    - Database URL format
    - Secret key not default
    - Encryption key format (if provided)
    - Database connectivity (optional)
    - Schema exists
    - Migration status

    The settings come from the application's variables: KAVEX_DATABASE_URL,
    KAVEX_SECRET_KEY, and KAVEX_CRYPTO_* (or KAVEX_ENCRYPTION_KEY) for the
    encryption keys. A failure lists every check performed.

    \b
    Examples:
        # Basic verification
        kavex verify --database-url-secret aws-secretsmanager://kavex/db-url

    \b
        # Full verification with all settings, from the environment
        kavex verify

    \b
        # Skip connection test (config-only)
        kavex verify --no-test-connection

    \b
        # Strict mode: fail on warnings
        kavex verify --strict

    \b
    Exit codes:
        0 - All checks passed
        1 - Errors found (or warnings in strict mode)
    """
    from kavex.core.crypto_config import CryptoConfig

    target = await resolve_database_target()
    config_class = load_native(_config_class, hint=True)
    config_kwargs: dict[str, Any] = {
        **target.store_settings(),
        # The encryption keys of KAVEX_CRYPTO_*, as the deployment's provider reads them.
        "crypto_config": CryptoConfig.from_env(),
        # The schema comes from kavex db upgrade: a database without it fails.
        "auto_create_tables": False,
    }
    if secret_key:
        config_kwargs["secret_key"] = secret_key
    if encryption_key:
        config_kwargs["encryption_key"] = encryption_key
    try:
        config = config_class(**config_kwargs)
    except Exception as exc:
        fail(f"Invalid configuration: {describe_error(exc)}")
    click.echo("Kavex Configuration Verification")
    click.echo("=" * 40)
    click.echo("")
    if test_connection:
        click.echo("Running full verification (with database connection test)...")
        result = await config.verify_connection()
    else:
        click.echo("Running config-only verification (no database connection)...")
        result = config.verify()
    passed = result.is_valid and not (strict and result.has_warnings)
    click.echo("")
    # A failure lists every check performed, each with its outcome.
    click.echo(result.format_report(include_passed=is_verbose(ctx) or not passed))
    if not result.is_valid:
        click.echo("")
        click.echo("VERIFICATION FAILED", err=True)
        raise SystemExit(EXIT_ERROR)
    if strict and result.has_warnings:
        click.echo("")
        click.echo("VERIFICATION FAILED (strict mode: warnings treated as errors)", err=True)
        raise SystemExit(EXIT_ERROR)
    click.echo("")
    click.echo("VERIFICATION PASSED")
