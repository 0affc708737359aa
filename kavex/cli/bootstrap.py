"""``kavex bootstrap``: the first PLATFORM-tier API key, straight into a secret manager."""

from __future__ import annotations

from typing import Any

import click

from kavex.cli.database_target import database_options, resolve_database_target
from kavex.cli.errors import shown_database_url
from kavex.cli.group import (
    EXIT_ALREADY_EXISTS,
    async_command,
    cli,
    fail_database,
    is_verbose,
)
from kavex.cli.services import (
    allow_insecure_file_option,
    check_secret_destination,
    print_banner,
    started_key_provider,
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
    # An idempotent ending: information, on standard output.
    click.echo("PLATFORM key already exists (idempotent - no action needed).")
    click.echo("")
    click.echo(f"Existing keys: {len(keys)}")
    for key in keys:
        click.echo(f"  - {key.id}: {key.name} (created: {key.created_at})")
    click.echo("")
    click.echo("Use 'kavex rotate' to rotate an existing key.")
    click.echo("Use --force to create another PLATFORM key beside it (not recommended).")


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
@database_options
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
    "--force",
    is_flag=True,
    help=(
        "Create another PLATFORM key even though one exists already; the existing keys stay "
        "valid (not recommended: 'kavex rotate' replaces a key's value instead)"
    ),
)
@allow_insecure_file_option
@click.pass_context
@async_command
async def bootstrap(
    ctx: click.Context,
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
    Example (the database URL from KAVEX_DATABASE_URL, set beforehand):
        kavex bootstrap \\
            --output-secret aws-secretsmanager://kavex/platform-key \\
            --kms-key alias/kavex-secrets
    """
    # Where the key goes is settled before any question or key.
    check_secret_destination(output_secret, dry_run, allow_insecure_file_secret)
    target = await resolve_database_target()
    scope_list = parse_scopes(scopes)
    if is_verbose(ctx):
        _print_bootstrap_verbose(target.url, output_secret, name, scope_list)
    async with started_key_provider(target, hint=True) as provider:
        await _check_existing_keys(provider, force)
        if dry_run:
            _print_bootstrap_dry_run(name, scope_list, output_secret)
            return
        from kavex.cli.key_transaction import SecretDestination, make_key_stored

        click.echo("Creating PLATFORM tier API key...")
        api_key, metadata = await make_key_stored(
            provider,
            lambda: _new_platform_key(provider, name, scope_list, force),
            SecretDestination(output_secret, kms_key, allow_insecure_file_secret),
            refused="Failed to create API key: ",
            storing="Storing key in secret manager: ",
            undone="Rolling back API key creation...",
        )
    _print_bootstrap_success(api_key, output_secret, metadata)


async def _new_platform_key(
    provider: Any, name: str, scopes: list[str], force: bool
) -> tuple[Any, str]:
    """The store's first platform key; with ``force`` one more beside those that exist."""
    from kavex.core.types import ApiKeyTier

    created: tuple[Any, str]
    if force:
        created = await provider.create_api_key(
            name=name, tier=ApiKeyTier.PLATFORM, scopes=scopes, metadata={"created_via": "cli"}
        )
    else:
        created = await provider.create_bootstrap_key(name=name, scopes=scopes)
    return created


async def _check_existing_keys(provider: Any, force: bool) -> None:
    from kavex.core.types import ApiKeyTier

    try:
        existing = await provider.list_api_keys(tier=ApiKeyTier.PLATFORM)
    except Exception as exc:
        fail_database("Failed to check existing keys", exc)
    if existing and not force:
        _print_existing_platform_keys(existing)
        raise SystemExit(EXIT_ALREADY_EXISTS)
