"""The schema a command finds in its database.

Only the ``db`` commands change the schema. Every other command needs the Kavex schema in
place at the version this installation makes, and ends in one line when it is missing or
behind: a mistyped URL must not be given a new schema, nor a dry run change anything.
"""

from __future__ import annotations

from typing import Any

from kavex.cli.group import database_target_in_use, fail
from kavex.cli.migrations import blocking, version_tag
from kavex.cli.native_store import load_native

_VERSION_TABLE = "schema_versions"


def _load() -> tuple[Any, Any]:
    from kavex.providers.native.migrations import KAVEX_SCHEMA, MigrationRunner

    return KAVEX_SCHEMA, MigrationRunner


async def _recorded_version(engine: Any, schema: str) -> int | None:
    """The newest version the database records; None without the version table."""
    from sqlalchemy import text

    async with engine.connect() as connection:
        table = await connection.scalar(
            text("SELECT to_regclass(:name)"), {"name": f"{schema}.{_VERSION_TABLE}"}
        )
        if table is None:
            return None
        newest = await connection.scalar(
            text(f"SELECT COALESCE(MAX(version), 0) FROM {schema}.{_VERSION_TABLE}")
        )
        return int(newest or 0)


def _known_versions(engine: Any, runner_class: Any) -> list[int]:
    """Blocking: the versions of this installation's migrations; reads no database."""
    runner = runner_class(engine)
    try:
        return [migration.version for migration in runner._load_migrations()]
    finally:
        runner.close()


async def require_current_schema(engine: Any) -> None:
    """End the command unless the database of ``engine`` holds the Kavex schema with every
    migration of this installation applied. One connection: a database that does not
    answer costs one wait of the connection time-out."""
    schema, runner_class = load_native(_load, hint=False)
    current = await _recorded_version(engine, schema)
    target = database_target_in_use()
    source = f" (database URL from {target.source})" if target is not None else ""
    if not current:
        fail(f"The database has no Kavex schema{source}: `kavex db upgrade` creates it.")
    known = await blocking(_known_versions, engine, runner_class)
    pending = [version for version in known if version > current]
    if pending:
        fail(
            f"The Kavex schema is at {version_tag(current)} and this installation needs "
            f"{version_tag(known[-1])}{source}: `kavex db upgrade` applies the {len(pending)} "
            "pending migration(s)."
        )
