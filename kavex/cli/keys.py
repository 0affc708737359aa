"""``kavex list-keys``, ``kavex rotate`` and ``kavex revoke``: looking after existing keys."""

from __future__ import annotations

from typing import Any

import click

from kavex.cli.database_target import database_options, resolve_database_target
from kavex.cli.group import async_command, cli, confirm_or_end, fail
from kavex.cli.services import (
    allow_insecure_file_option,
    check_secret_destination,
    started_key_provider,
)

TIER_CHOICES = ("platform", "organization", "personal", "all")


def _tier_value(key: Any) -> str:
    from kavex.core.types import ApiKeyTier

    return ApiKeyTier(key.tier).value


def _print_key(key: Any) -> None:
    click.echo(f"  {key.id}")
    click.echo(f"    Name:    {key.name}")
    click.echo(f"    Tier:    {_tier_value(key)}")
    click.echo(f"    Status:  {'active' if key.is_active else 'REVOKED'}")
    click.echo(f"    Scopes:  {', '.join(key.scopes) or '(none)'}")
    click.echo(f"    Created: {key.created_at}")
    click.echo("")


async def _existing_key(provider: Any, key_id: str) -> Any:
    key = await provider.get_api_key(key_id)
    if key is None:
        fail(f"Key not found: {key_id}")
    return key


@cli.command()
@database_options
@click.option("--tier", type=click.Choice(TIER_CHOICES), default="all", help="Filter by tier")
@click.option("--include-revoked", is_flag=True, help="Include revoked keys")
@click.pass_context
@async_command
async def list_keys(
    ctx: click.Context,
    tier: str,
    include_revoked: bool,
) -> None:
    """List API keys (metadata only, no secrets).

    \b
    Examples (the database URL from KAVEX_DATABASE_URL):
        kavex list-keys
        kavex list-keys --tier platform --include-revoked
    """
    target = await resolve_database_target()
    async with started_key_provider(target) as provider:
        from kavex.core.types import ApiKeyTier

        tier_filter = None if tier == "all" else ApiKeyTier(tier)
        keys = await provider.list_api_keys(tier=tier_filter, include_revoked=include_revoked)
    if not keys:
        click.echo("No API keys found.")
        return
    click.echo(f"Found {len(keys)} API key(s):")
    click.echo("")
    for key in keys:
        _print_key(key)


@cli.command()
@database_options
@click.option("--key-id", required=True, help="ID of the key to rotate")
@click.option("--output-secret", required=True, help="Secret manager URL to store the new key")
@click.option("--kms-key", help="KMS key ID/alias for encryption")
@allow_insecure_file_option
@click.pass_context
@async_command
async def rotate(
    ctx: click.Context,
    key_id: str,
    output_secret: str,
    kms_key: str | None,
    allow_insecure_file_secret: bool,
) -> None:
    """Rotate an existing API key.

    This command generates a new key value for an existing API key
    and stores it in the specified secret manager; the key keeps its
    id, name, tier and scopes. The old value stops working at once:
    deploy the new one from the secret right away.

    \b
    Example (the database URL from KAVEX_DATABASE_URL):
        kavex rotate \\
            --key-id KEY_ID \\
            --output-secret aws-secretsmanager://kavex/platform-key
    """
    # A rotation asks nothing: the key it replaces lives in a secret store already.
    check_secret_destination(output_secret, False, allow_insecure_file_secret, ask=False)
    target = await resolve_database_target()
    async with started_key_provider(target) as provider:
        from kavex.cli.key_transaction import SecretDestination, make_key_stored

        key = await _existing_key(provider, key_id)
        click.echo(f"Rotating key: {key.name} ({_tier_value(key)})")
        updated_key, metadata = await make_key_stored(
            provider,
            lambda: provider.rotate_api_key(key_id),
            SecretDestination(output_secret, kms_key, allow_insecure_file_secret),
            refused="Failed to rotate key: ",
            storing="Storing new key in: ",
            undone="The rotation was rolled back: the key keeps its previous value.",
        )
    click.echo("")
    click.echo("Key rotated successfully!")
    click.echo(f"  Key ID:         {updated_key.id}")
    click.echo(f"  Secret stored:  {output_secret}")
    if metadata.version:
        click.echo(f"  Secret version: {metadata.version}")


@cli.command()
@database_options
@click.option("--key-id", required=True, help="ID of the key to revoke")
@click.option("--confirm", is_flag=True, help="Skip confirmation prompt")
@click.pass_context
@async_command
async def revoke(
    ctx: click.Context,
    key_id: str,
    confirm: bool,
) -> None:
    """Revoke an API key: it stops working at once, for good.

    \b
    Example (the database URL from AWS Secrets Manager):
        kavex revoke \\
            --database-url-secret aws-secretsmanager://kavex/db-url \\
            --key-id KEY_ID
    """
    target = await resolve_database_target()
    async with started_key_provider(target) as provider:
        key = await _existing_key(provider, key_id)
        if not key.is_active:
            click.echo(f"Key {key.id} ({key.name}) is already revoked: nothing to do.")
            return
        click.echo("Key to revoke:")
        click.echo(f"  ID:   {key.id}")
        click.echo(f"  Name: {key.name}")
        click.echo(f"  Tier: {_tier_value(key)}")
        click.echo("")
        if not confirm:
            confirm_or_end("Are you sure you want to revoke this key?", "the key was not revoked.")
        if not await provider.revoke_api_key(key_id):
            fail("Failed to revoke key.")
    click.echo("Key revoked successfully.")
