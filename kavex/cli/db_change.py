"""``kavex db upgrade`` and ``db rollback``: applying and undoing schema migrations."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, NoReturn

import click

from kavex.cli.database_target import database_options, resolve_database_target
from kavex.cli.errors import describe_error
from kavex.cli.group import (
    EXIT_INTERRUPTED,
    async_command,
    confirm_or_end,
    ctrl_c_calls,
    db,
    fail,
    fail_database,
    warn,
)
from kavex.cli.migrations import blocking, migration_runner, version_tag
from kavex.cli.native_store import load_native


def _migration_error_class() -> type[Exception]:
    from kavex.providers.native.migrations import MigrationError

    return MigrationError


def _print_migration(migration: Any) -> None:
    click.echo(f"  {version_tag(migration.version)}: {migration.description}")


def _print_migrations(migrations: list[Any]) -> None:
    for migration in migrations:
        _print_migration(migration)


def _print_migrations_with_warnings(migrations: list[Any], reversed_order: bool = True) -> None:
    """Print migrations with their downgrade warnings."""
    for migration in reversed(migrations) if reversed_order else migrations:
        _print_migration(migration)
        for warning in migration.get_downgrade_warnings():
            click.echo(f"    WARNING: {warning}")


def _print_dry_run(headline: str, listing: Callable[[], None]) -> None:
    click.echo(headline)
    click.echo("")
    listing()
    click.echo("")
    click.echo("Run without --dry-run to apply.")


def _print_versions(versions: list[int]) -> None:
    for version in versions:
        click.echo(f"  {version_tag(version)}")


@contextmanager
def _stopping_on_ctrl_c(stop: threading.Event) -> Iterator[None]:
    """While the block runs, Ctrl-C sets ``stop`` instead of abandoning the migration under
    way, whose thread cannot be interrupted."""

    def interrupted() -> None:
        if not stop.is_set():
            stop.set()
            warn("interrupted: the upgrade stops once the migration under way is done.")

    with ctrl_c_calls(interrupted):
        yield


async def _report_interrupted(runner: Any, applied: list[int]) -> NoReturn:
    current = await blocking(runner.get_current_version)
    pending = await blocking(runner.get_pending_migrations)
    done = ", ".join(version_tag(version) for version in applied) or "none"
    click.echo(
        f"ERROR: interrupted; the schema is at {version_tag(current)} (this run applied "
        f"{done}): `kavex db upgrade` applies the {len(pending)} pending migration(s).",
        err=True,
    )
    raise SystemExit(EXIT_INTERRUPTED)


@db.command("upgrade")
@database_options
@click.option("--target", type=int, help="Target version (default: latest)")
@click.option("--dry-run", is_flag=True, help="Show what would be applied without executing")
@click.pass_context
@async_command
async def db_upgrade(
    ctx: click.Context,
    target: int | None,
    dry_run: bool,
) -> None:
    """Apply pending migrations.

    Ctrl-C lets the migration under way finish, then says which version the
    schema is at.

    \b
    Examples (the database URL from KAVEX_DATABASE_URL):
        kavex db upgrade --dry-run
        kavex db upgrade
        kavex db upgrade --target 7
    """
    database = await resolve_database_target()
    async with migration_runner(database) as runner:
        pending = await blocking(runner.get_pending_migrations)
        if target is not None:
            pending = [m for m in pending if m.version <= target]
        if not pending:
            click.echo("No pending migrations.")
            return
        if dry_run:
            _print_dry_run(
                "DRY RUN - Would apply the following migrations:",
                lambda: _print_migrations(pending),
            )
            return
        click.echo(f"Applying {len(pending)} migration(s)...")
        stop = threading.Event()
        try:
            with _stopping_on_ctrl_c(stop):
                applied = await blocking(runner.run_migrations, target_version=target, stop=stop)
        except Exception as exc:
            fail_database("Migration failed", exc)
        if stop.is_set():
            await _report_interrupted(runner, applied)
    click.echo("")
    click.echo(f"Successfully applied {len(applied)} migration(s):")
    _print_versions(applied)


@db.command("rollback")
@database_options
@click.option(
    "--steps",
    type=click.IntRange(min=1),
    default=1,
    help="Number of migrations to rollback (default: 1)",
)
@click.option("--force", is_flag=True, help="Required to confirm destructive rollback operation")
@click.option("--dry-run", is_flag=True, help="Show what would be rolled back without executing")
@click.pass_context
@async_command
async def db_rollback(
    ctx: click.Context,
    steps: int,
    force: bool,
    dry_run: bool,
) -> None:
    """Rollback migrations (destructive operation).

    Rollback may cause data loss. You must use --force to confirm.

    \b
    Examples (the database URL from KAVEX_DATABASE_URL):
        kavex db rollback --steps 2 --dry-run
        kavex db rollback --steps 2 --force
    """
    database = await resolve_database_target()
    migration_error = load_native(_migration_error_class, hint=False)
    async with migration_runner(database) as runner:
        applied = await blocking(runner.get_applied_migrations)
        if not applied:
            click.echo("No migrations to rollback.")
            return
        to_rollback = applied[-steps:]
        if dry_run:
            _print_dry_run(
                "DRY RUN - Would rollback the following migrations:",
                lambda: _print_migrations_with_warnings(to_rollback),
            )
            return
        click.echo(f"Rolling back {len(to_rollback)} migration(s):")
        _print_migrations_with_warnings(to_rollback)
        # Without --force the answer is the confirmation the runner asks for.
        if not force:
            confirm_or_end("Are you sure you want to rollback?", "nothing was rolled back.")
        try:
            rolled_back = await blocking(
                runner.rollback,
                steps=steps,
                force=True,
                warned=[migration.version for migration in to_rollback],
            )
        except migration_error as exc:
            fail(describe_error(exc))
    click.echo("")
    click.echo(f"Successfully rolled back {len(rolled_back)} migration(s):")
    _print_versions(rolled_back)
