"""Helpers for tests of the native capabilities: rows written by hand and statement counting."""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import asyncpg
from sqlalchemy import event, text


async def sql(provider: Any, statement: str, **params: Any) -> list[Any]:
    """Run one statement on the provider's database and commit; the rows it returns, if any."""
    async with provider._session_factory() as session:
        result = await session.execute(text(statement), params)
        rows = list(result.all()) if result.returns_rows else []
        await session.commit()
        return rows


async def add_organization(
    provider: Any, *, is_active: bool = True, settings_json: str | None = None
) -> str:
    """A new organisation row with a unique id and slug; its id."""
    org_id = str(uuid.uuid4())
    await sql(
        provider,
        "INSERT INTO organizations (id, name, slug, is_active, settings_json)"
        " VALUES (:id, :name, :slug, :is_active, :settings_json)",
        id=org_id,
        name=f"Org {org_id[:8]}",
        slug=f"org-{org_id}",
        is_active=is_active,
        settings_json=settings_json,
    )
    return org_id


async def add_member(provider: Any, user_id: str, organization_id: str) -> None:
    await sql(
        provider,
        "INSERT INTO user_organizations (user_id, organization_id) VALUES (:u, :o)",
        u=user_id,
        o=organization_id,
    )


async def grant(
    provider: Any, permission: str, *, role: str | None = None, user_id: str | None = None
) -> None:
    """Grant ``permission`` (created when missing) to the role of that name, or to the user."""
    await sql(
        provider,
        "INSERT INTO permissions (id, name) VALUES (:id, :name) ON CONFLICT (name) DO NOTHING",
        id=str(uuid.uuid4()),
        name=permission,
    )
    if role is not None:
        await sql(
            provider,
            "INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id"
            " FROM roles r, permissions p WHERE r.name = :role AND p.name = :name",
            role=role,
            name=permission,
        )
    if user_id is not None:
        await sql(
            provider,
            "INSERT INTO user_permissions (user_id, permission_id) SELECT :user_id, id"
            " FROM permissions WHERE name = :name",
            user_id=user_id,
            name=permission,
        )


# The audit writer's batches, which its own task sends whenever a flush falls due (sooner or
# later on a loaded machine): never a statement of the call or request a test counts.
AUDIT_WRITE = "INSERT INTO kavex.audit_events"


def of_the_call(statements: list[str]) -> list[str]:
    """``statements`` without the audit writer's batches."""
    return [statement for statement in statements if not statement.lstrip().startswith(AUDIT_WRITE)]


@contextmanager
def counted_statements(provider: Any) -> Iterator[list[str]]:
    """The SQL statements the provider's engine sends while the block runs, in order: those
    SQLAlchemy executes and the hot reads sent straight through the driver, but for the audit
    writer's batches."""
    statements: list[str] = []

    def record(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        statements.extend(of_the_call([statement]))

    driver_fetch = asyncpg.Connection.fetch

    async def fetch(self: asyncpg.Connection, query: str, *args: Any, **kwargs: Any) -> Any:
        statements.extend(of_the_call([query]))
        return await driver_fetch(self, query, *args, **kwargs)

    target = provider.engine.sync_engine
    event.listen(target, "before_cursor_execute", record)
    asyncpg.Connection.fetch = fetch  # type: ignore[method-assign]
    try:
        yield statements
    finally:
        asyncpg.Connection.fetch = driver_fetch  # type: ignore[method-assign]
        event.remove(target, "before_cursor_execute", record)
