"""The reads every guarded request makes, sent as the driver's own prepared statements.

A session check and a permission check run on each request a service guards, so their reads
skip the ORM and the execution machinery around each statement: the statement is written in
SQLAlchemy Core (the same conditions the rest of the store uses), compiled once per dialect,
and sent on a connection of the engine's pool straight through asyncpg, which prepares it once
per connection and keeps it. One statement is one round trip; the rows come back as the
driver's records.

Errors stay the store's: should the server refuse the connection or the driver the statement,
the same statement goes once more through SQLAlchemy, which reports it (and discards a broken
connection) exactly as it reports every other statement of the store. A read is safe to send
twice. A connection that cannot be opened at all fails as the engine's own would, and a
statement the server stopped at its time limit is an outage at once, not sent again.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import asyncpg
from sqlalchemy import and_, bindparam, func, or_, select, union
from sqlalchemy.util import greenlet_spawn

from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.models import (
    ApiKeyModel,
    OrganizationModel,
    PermissionModel,
    RoleModel,
    RolePermissionModel,
    SessionModel,
    UserModel,
    UserPermissionModel,
    UserRoleModel,
)
from kavex.providers.native.reachability import outage_of

if TYPE_CHECKING:
    from sqlalchemy import BindParameter
    from sqlalchemy.engine import Dialect
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.sql import Executable

__all__ = [
    "API_KEY_CANDIDATES",
    "SESSION_WITH_USER",
    "USER_PERMISSIONS",
    "PreparedRead",
    "role_names_of_user",
]

# What the driver raises for a statement it could not run: the server's refusals, its own
# (a value it cannot send, a closed connection) and the socket's.
_DRIVER_ERRORS = (asyncpg.PostgresError, asyncpg.InterfaceError, OSError)


def role_names_of_user() -> Any:
    """The role names of the user row of the enclosing statement, as an array (NULL for none)."""
    return (
        select(func.array_agg(RoleModel.name))
        .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == UserModel.id)
        .scalar_subquery()
    )


class PreparedRead:
    """A read in SQLAlchemy Core, compiled once per dialect and sent through the driver."""

    def __init__(self, statement: Executable) -> None:
        self._statement = statement
        self._compiled: dict[str, tuple[str, tuple[str, ...]]] = {}

    def _sql(self, dialect: Dialect) -> tuple[str, tuple[str, ...]]:
        compiled = self._compiled.get(dialect.name)
        if compiled is None:
            form = self._statement.compile(  # type: ignore[attr-defined]
                dialect=dialect,
                schema_translate_map={None: KAVEX_SCHEMA},
                render_schema_translate=True,
            )
            compiled = (form.string, tuple(form.positiontup or ()))
            self._compiled[dialect.name] = compiled
        return compiled

    async def fetch(self, engine: AsyncEngine, **params: Any) -> list[Any]:
        """The rows of the read (asyncpg records, read by column name)."""
        sql, names = self._sql(engine.dialect)
        arguments = tuple(params[name] for name in names)
        try:
            # The pool's connection itself: no engine connection wrapped around it.
            pooled = await engine.raw_connection()
        except engine.dialect.loaded_dbapi.Error:
            pooled = None  # the server refused the connection: reported below
        if pooled is not None:
            driver: Any = pooled.driver_connection
            try:
                rows: list[Any] = await driver.fetch(sql, *arguments)
                return rows
            except _DRIVER_ERRORS as exc:
                if driver.is_closed():
                    await greenlet_spawn(pooled.invalidate)
                elif (outage := outage_of(exc)) is not None:
                    # An outage on a connection still open (the server stopped the statement
                    # at its time limit): sent again, the read would only wait again.
                    raise outage from exc
            finally:
                await greenlet_spawn(pooled.close)
        # Reported the store's way: SQLAlchemy's errors, a broken connection discarded.
        async with engine.connect() as connection:
            result = await connection.exec_driver_sql(sql, arguments)
            return [row._mapping for row in result]

    async def first(self, engine: AsyncEngine, **params: Any) -> Any | None:
        """The first row of the read, or None."""
        rows = await self.fetch(engine, **params)
        return rows[0] if rows else None


SESSION_WITH_USER = PreparedRead(
    select(
        SessionModel.expires_at.label("session_expires_at"),
        SessionModel.is_revoked.label("session_is_revoked"),
        OrganizationModel.is_active.label("organization_is_active"),
        *UserModel.__table__.columns,
        role_names_of_user().label("role_names"),
    )
    .select_from(SessionModel)
    .outerjoin(
        UserModel,
        and_(
            UserModel.id == SessionModel.user_id,
            UserModel.id == bindparam("user_id"),
            UserModel.organization_id == bindparam("organization_id"),
        ),
    )
    .outerjoin(OrganizationModel, OrganizationModel.id == UserModel.organization_id)
    .where(SessionModel.id == bindparam("session_id"))
)
"""A session row by id with, when the session is the token's user's and that user is at home in
the organisation, the user with its role names and whether the organisation is active: one
round trip. The user's columns are NULL when there is no such user."""

_IN_ORGANIZATION = UserModel.organization_id == bindparam("organization_id")
USER_PERMISSIONS = PreparedRead(
    union(
        select(PermissionModel.name)
        .join(RolePermissionModel, PermissionModel.id == RolePermissionModel.permission_id)
        .join(UserRoleModel, RolePermissionModel.role_id == UserRoleModel.role_id)
        .join(UserModel, UserModel.id == UserRoleModel.user_id)
        .where(UserRoleModel.user_id == bindparam("user_id"), _IN_ORGANIZATION),
        select(PermissionModel.name)
        .join(UserPermissionModel, PermissionModel.id == UserPermissionModel.permission_id)
        .join(UserModel, UserModel.id == UserPermissionModel.user_id)
        .where(UserPermissionModel.user_id == bindparam("user_id"), _IN_ORGANIZATION),
    )
)
"""Permission names a user at home in the organisation holds through roles or directly, each
once."""

_PREVIEWS: list[BindParameter[str]] = [bindparam("preview"), bindparam("other_preview")]
API_KEY_CANDIDATES = PreparedRead(
    select(
        *ApiKeyModel.__table__.columns,
        UserModel.is_active.label("owner_is_active"),
        OrganizationModel.is_active.label("organization_is_active"),
    )
    .select_from(ApiKeyModel)
    .outerjoin(UserModel, UserModel.id == ApiKeyModel.user_id)
    .outerjoin(OrganizationModel, OrganizationModel.id == ApiKeyModel.organization_id)
    .where(
        ApiKeyModel.is_active.is_(True),
        or_(
            ApiKeyModel.key_preview.in_(_PREVIEWS),
            and_(
                ApiKeyModel.previous_key_preview.in_(_PREVIEWS),
                ApiKeyModel.previous_key_expires_at > bindparam("now"),
            ),
        ),
    )
)
"""The active keys whose preview, or whose previous preview in an open grace period, is one
of the two given, each with whether its owning user and its organisation are active (NULL for
a key without one)."""
