"""``kavex bootstrap``: the first PLATFORM-tier API key, straight into a secret manager."""

from __future__ import annotations

from typing import Any

import click

from kavex.cli.errors import describe_error, shown_database_url
from kavex.cli.group import EXIT_ALREADY_EXISTS, EXIT_ERROR, async_command, cli, fail, is_verbose
from kavex.cli.services import (
    SECRET_HELP_EXAMPLE,
    URL_HELP_EXCLUSIVE,
    _build_api_key_config,
    _check_file_scheme_warning,
    _print_invalid_secret_scheme_error,
    allow_insecure_file_option,
    closing,
    database_url_options,
    is_secret_destination,
    key_provider_class,
    load_native,
    print_banner,
    resolve_or_fail,
)


def parse_scopes(scopes: str) -> list[str]:
    """The comma-separated scopes, each stripped, empty pieces dropped, order kept."""
    return [piece.strip() for piece in scopes.split(",") if piece.strip()]


def bracketed(scopes: list[str]) -> str:
    return "[" + ", ".join(f"'{scope}'" for scope in scopes) + "]"


def _print_bootstrap_verbose(
    resolved_db_url: str, output_secret: str, name: str, scope_list: list[str]
) -> None:
    click.echo(f"Database URL: {shown_database_url(resolved_db_url)}")
    click.echo(f"Output secret: {output_secret}")
    click.echo(f"Key name: {name}")
    click.echo(f"Scopes: {bracketed(scope_list)}")


def _print_existing_platform_keys(keys: list[Any]) -> None:
    click.echo("PLATFORM key already exists (idempotent - no action needed).", err=True)
    click.echo("", err=True)
    click.echo(f"Existing keys: {len(keys)}", err=True)
    for key in keys:
        click.echo(f"  - {key.id}: {key.name} (created: {key.created_at})", err=True)
    click.echo("", err=True)
    click.echo("Use 'kavex rotate' to rotate an existing key.", err=True)
    click.echo("Use --force to create an additional key (not recommended).", err=True)


def _print_bootstrap_dry_run(name: str, scope_list: list[str], output_secret: str) -> None:
    click.echo("DRY RUN: Configuration validated successfully.")
    click.echo("")
    click.echo("Would create PLATFORM key with:")
    click.echo(f"  Name: {name}")
    click.echo(f"  Scopes: {bracketed(scope_list)}")
    click.echo(f"  Output: {output_secret}")


def _print_bootstrap_success(api_key: Any, output_secret: str, metadata: Any) -> None:
    from kavex.core.types import ApiKeyTier

    print_banner("PLATFORM tier API key created successfully!")
    click.echo(f"Key ID:      {api_key.id}")
    click.echo(f"Key Name:    {api_key.name}")
    click.echo(f"Tier:        {ApiKeyTier(api_key.tier).value}")
    click.echo(f"Scopes:      {', '.join(api_key.scopes)}")
    click.echo(f"Created:     {api_key.created_at}")
    click.echo("")
    click.echo(f"Secret stored in: {output_secret}")
    if metadata.version:
        click.echo(f"Secret version:   {metadata.version}")
    click.echo("")
    click.echo("IMPORTANT: The key was stored directly in the secret manager.")
    click.echo("It was NEVER displayed or logged for security reasons.")


@cli.command()
@database_url_options(URL_HELP_EXCLUSIVE, SECRET_HELP_EXAMPLE)
@click.option(
    "--output-secret",
    required=True,
    help="Secret manager URL to store the key (e.g., aws-secretsmanager://kavex/platform-key)",
)
@click.option("--kms-key", help="KMS key ID/alias for encryption (provider-specific)")
@click.option("--name", default="Platform Bootstrap Key", help="Name for the API key")
@click.option("--scopes", default="keys:create,org:admin", help="Comma-separated scopes to grant")
@click.option("--dry-run", is_flag=True, help="Validate configuration without creating the key")
@click.option(
    "--force", is_flag=True, help="Allow creating additional PLATFORM keys (not recommended)"
)
@allow_insecure_file_option
@click.pass_context
@async_command
async def bootstrap(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    output_secret: str,
    kms_key: str | None,
    name: str,
    scopes: str,
    dry_run: bool,
    force: bool,
    allow_insecure_file_secret: bool,
) -> None:
    """Create the initial PLATFORM tier API key securely.

    This command creates the first PLATFORM tier API key and stores it
    directly in a secret manager. The key is NEVER displayed or logged.

    \b
    Security Requirements:
    - The --output-secret MUST be a secret manager URL
    - Plain text output is not supported for security reasons
    - The key is only stored in the secret manager

    \b
    Supported Secret Managers:
    - AWS Secrets Manager: aws-secretsmanager://secret-name
    - HashiCorp Vault: vault://secret/path
    - GCP Secret Manager: gcp-secretmanager://project/secret-name
    - File (dev only): file:///path/to/secret

    \b
    Example:
        kavex bootstrap \\
            --database-url postgresql+asyncpg://user:pass@localhost/db \\
            --output-secret aws-secretsmanager://kavex/platform-key \\
            --kms-key alias/kavex-secrets
    """
    if not is_secret_destination(output_secret):
        _print_invalid_secret_scheme_error()
        raise SystemExit(EXIT_ERROR)
    if not _check_file_scheme_warning(output_secret, dry_run, allow_insecure_file_secret):
        raise SystemExit(EXIT_ERROR)
    resolved_db_url = await resolve_or_fail(database_url, database_url_secret)
    provider_class = load_native(key_provider_class, hint=True)
    scope_list = parse_scopes(scopes)
    if is_verbose(ctx):
        _print_bootstrap_verbose(resolved_db_url, output_secret, name, scope_list)
    try:
        config = _build_api_key_config(resolved_db_url)
    except Exception as exc:
        fail(f"Invalid IAM configuration: {describe_error(exc, resolved_db_url)}")
    try:
        provider = provider_class(config)
    except Exception as exc:
        fail(f"Failed to connect to database: {describe_error(exc, resolved_db_url)}")
    async with closing(provider):
        try:
            await provider.initialize()
        except Exception as exc:
            fail(f"Failed to connect to database: {describe_error(exc, resolved_db_url)}")
        await _check_existing_keys(provider, force, resolved_db_url)
        if dry_run:
            _print_bootstrap_dry_run(name, scope_list, output_secret)
            return
        from kavex.cli.key_transaction import SecretDestination, make_key_stored

        click.echo("Creating PLATFORM tier API key...")
        api_key, metadata = await make_key_stored(
            provider,
            lambda: provider.create_bootstrap_key(name=name, scopes=scope_list),
            SecretDestination(output_secret, kms_key, allow_insecure_file_secret),
            refused="Failed to create API key: ",
            storing="Storing key in secret manager: ",
            undone="Rolling back API key creation...",
            database_url=resolved_db_url,
        )
    _print_bootstrap_success(api_key, output_secret, metadata)


async def _check_existing_keys(provider: Any, force: bool, resolved_db_url: str) -> None:
    from kavex.core.types import ApiKeyTier

    try:
        existing = await provider.list_api_keys(tier=ApiKeyTier.PLATFORM)
    except Exception as exc:
        fail(f"Failed to check existing keys: {describe_error(exc, resolved_db_url)}")
    if existing and not force:
        _print_existing_platform_keys(existing)
        raise SystemExit(EXIT_ALREADY_EXISTS)
