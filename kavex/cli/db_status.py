"""``kavex db version``, ``db pending`` and ``db history``: where the schema stands."""

from __future__ import annotations

from typing import Any

import click

from kavex.cli.database_target import database_options, resolve_database_target
from kavex.cli.group import async_command, db, fail_database
from kavex.cli.migrations import blocking, migration_runner, schema_name, version_tag

_VERSION_TABLE = "schema_versions"
_DESCRIPTION_WIDTH = 40
_HEADER = f"{'Version':<10} {'Description':<40} {'Applied At':<20} {'Library':<10}"
_RULE = "-" * 80


@db.command("version")
@database_options
@click.pass_context
@async_command
async def db_version(
    ctx: click.Context,
) -> None:
    """Show current Kavex schema version.

    \b
    Example (the database URL from KAVEX_DATABASE_URL):
        kavex db version
    """
    target = await resolve_database_target()
    schema = schema_name()
    async with migration_runner(target) as runner:
        current = await blocking(runner.get_current_version)
        all_migrations = await blocking(runner._load_migrations)
    latest = all_migrations[-1].version if all_migrations else 0
    # Counted, not the difference of the numbers: versions need not be consecutive.
    pending = sum(1 for migration in all_migrations if migration.version > current)
    click.echo(f"Kavex Schema: {schema}")
    click.echo(f"Current version: {current}")
    click.echo(f"Latest version: {latest}")
    if pending:
        click.echo(f"Status: {pending} migration(s) pending")
    elif current > latest:
        click.echo("Status: Database is ahead of installed migrations (unexpected)")
    else:
        click.echo("Status: Up to date")


@db.command("pending")
@database_options
@click.pass_context
@async_command
async def db_pending(
    ctx: click.Context,
) -> None:
    """Show pending migrations.

    \b
    Example (the database URL from AWS Secrets Manager):
        kavex db pending --database-url-secret aws-secretsmanager://kavex/db-url
    """
    target = await resolve_database_target()
    async with migration_runner(target) as runner:
        pending = await blocking(runner.get_pending_migrations)
    if not pending:
        click.echo("No pending migrations.")
        return
    click.echo(f"Pending migrations ({len(pending)}):")
    click.echo("")
    for migration in pending:
        click.echo(f"  {version_tag(migration.version)}: {migration.description}")


def _read_history(runner: Any, schema: str) -> list[Any]:
    """The applied migrations' rows; none while the version table does not exist."""
    from sqlalchemy import inspect, text

    with runner._sync_engine.connect() as conn:
        if _VERSION_TABLE not in inspect(conn).get_table_names(schema=schema):
            return []
        return list(
            conn.execute(
                text(
                    "SELECT version, description, applied_at, library_version\n"
                    f"    FROM {schema}.{_VERSION_TABLE}\n"
                    "    ORDER BY version ASC"
                )
            ).fetchall()
        )


def _history_line(row: Any) -> str:
    version, description, applied_at, library_version = row
    description = description or ""
    if len(description) > _DESCRIPTION_WIDTH:
        description = description[: _DESCRIPTION_WIDTH - 3] + "..."
    applied = applied_at.strftime("%Y-%m-%d %H:%M") if applied_at is not None else "N/A"
    return f"{version_tag(version)}       {description:<40} {applied:<20} {library_version or 'N/A':<10}"


@db.command("history")
@database_options
@click.pass_context
@async_command
async def db_history(
    ctx: click.Context,
) -> None:
    """Show migration history.

    \b
    Example (the database URL from KAVEX_DATABASE_URL):
        kavex db history
    """
    target = await resolve_database_target()
    schema = schema_name()
    async with migration_runner(target) as runner:
        try:
            rows = await blocking(_read_history, runner, schema)
        except Exception as exc:
            # A missing table is an empty history; any other failure is no history at all.
            fail_database("Failed to read migration history", exc)
        if not rows:
            click.echo("No migrations have been applied yet.")
            click.echo("")
            pending = await blocking(runner.get_pending_migrations)
            if pending:
                click.echo(f"Run 'kavex db upgrade' to apply {len(pending)} pending migration(s).")
            return
    click.echo("Migration history:")
    click.echo("")
    click.echo(_HEADER)
    click.echo(_RULE)
    for row in rows:
        click.echo(_history_line(row))
    click.echo("")
    click.echo(f"Total: {len(rows)} migration(s) applied")
