"""The reads every guarded request makes, sent as the driver's own prepared statements.

A session check and a permission check run on each request a service guards, so their reads
skip the ORM and the execution machinery around each statement: the statement is written in
SQLAlchemy Core (the same conditions the rest of the store uses), compiled once per dialect,
and sent on a connection of the engine's pool straight through asyncpg, which prepares it once
per connection and keeps it. One statement is one round trip; the rows come back as the
driver's records. The connection is one the hot reads kept from an earlier read where there is
one (``kept_connections`` says which they keep), else one checked out for the read.

Errors stay the store's: should the server refuse the connection or the driver the statement,
the same statement goes once more through SQLAlchemy, which reports it (and discards a broken
connection) exactly as it reports every other statement of the store. A read is safe to send
twice: one that finds its connection ended (terminated, closed by the server while idle,
reset) is discarded and the read answered from another, fresh where the pool's was ended too;
only when that fails as well is it an outage. A connection that cannot be opened at all fails
as the engine's own would, and a statement the server stopped at its time limit, or that got
no answer within the client's (the connection is then discarded), is an outage at once, not
sent again. Each statement waits no longer than the request it serves has left.
"""

from __future__ import annotations

import asyncio
import time
from typing import TYPE_CHECKING, Any

import asyncpg
from sqlalchemy import ARRAY, String, and_, any_, bindparam, exists, func, or_, select, union
from sqlalchemy.util import await_only, greenlet_spawn

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.kept_connections import (
    Kept,
    KeptConnections,
    discard,
    kept_connections,
)
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.models import (
    AgentModel,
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
from kavex.providers.native.organization_scope import of_organization
from kavex.providers.native.reachability import (
    connection_broke,
    connection_lost,
    out_of_time,
    outage_of,
    time_limits,
)

if TYPE_CHECKING:
    from sqlalchemy import BindParameter, ColumnElement
    from sqlalchemy.engine import Dialect, Engine
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.orm import InstrumentedAttribute
    from sqlalchemy.pool import PoolProxiedConnection
    from sqlalchemy.sql import CompoundSelect, Executable

__all__ = [
    "AGENTS",
    "API_KEY_CANDIDATES",
    "CHAIN_ORIGIN",
    "CHAIN_STATE",
    "SESSION_WITH_USER",
    "SESSION_WITH_USER_AND_PERMISSIONS",
    "USER_PERMISSIONS",
    "PreparedRead",
    "role_names_of_user",
]

# What the driver raises for a statement it could not run: the server's refusals, its own
# (a value it cannot send, a closed connection, a state no statement can follow) and the
# socket's, its time-outs among them.
_DRIVER_ERRORS = (
    asyncpg.PostgresError,
    asyncpg.InterfaceError,
    asyncpg.InternalClientError,
    OSError,
)


def role_names_of_user() -> Any:
    """The role names of the user row of the enclosing statement, as an array (NULL for none)."""
    return (
        select(func.array_agg(RoleModel.name))
        .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == UserModel.id)
        .scalar_subquery()
    )


def _statement_limit(engine: Engine) -> float | None:
    """How long the statement about to be sent may wait for its answer: the client's limit,
    within the request's deadline; None for the driver's own. Raised as an outage once the
    request has no time left."""
    limits = time_limits(engine)
    if limits is None or limits.statement_limit is None:
        return None
    seconds = limits.wait(limits.statement_limit)
    if seconds <= 0:
        raise out_of_time()
    return seconds


def _read_on_pooled_connection(
    engine: Engine, sql: str, arguments: tuple[Any, ...], kept: KeptConnections | None
) -> list[Any] | None:
    """The rows of ``sql`` sent through the driver on a connection checked out of the pool
    (no engine connection wrapped around it), which ``kept`` keeps when it is sound; None
    when the server refused the connection or the driver the statement. Runs in
    SQLAlchemy's greenlet."""
    try:
        pooled = engine.raw_connection()
    except engine.dialect.loaded_dbapi.Error:
        return None  # the server refused the connection: the caller reports it
    since = time.monotonic()
    driver: Any = pooled.driver_connection
    try:
        timeout = _statement_limit(engine)
    except ProviderUnavailableError:
        pooled.close()
        raise
    try:
        rows: list[Any] = await_only(driver.fetch(sql, *arguments, timeout=timeout))
    except _DRIVER_ERRORS as exc:
        _let_go(pooled, driver, exc)
        return None
    except asyncio.CancelledError:
        discard(pooled)
        raise
    if kept is None or not kept.give_back(Kept(pooled, since, driver)):
        pooled.close()
    return rows


async def _read_on_kept(
    engine: Engine,
    kept: KeptConnections,
    connection: Kept,
    sql: str,
    arguments: tuple[Any, ...],
) -> list[Any] | None:
    """The rows of ``sql`` on a connection the hot reads kept, straight through the driver;
    None when the driver refused the statement (the connection is checked in, discarded when
    it is broken)."""
    driver = connection.driver
    try:
        timeout = _statement_limit(engine)
    except ProviderUnavailableError:
        await greenlet_spawn(connection.pooled.close)
        raise
    try:
        rows: list[Any] = await driver.fetch(sql, *arguments, timeout=timeout)
    except _DRIVER_ERRORS as exc:
        await greenlet_spawn(_let_go, connection.pooled, driver, exc)
        return None
    except asyncio.CancelledError:
        discard(connection.pooled)
        raise
    if not kept.give_back(connection):
        await greenlet_spawn(connection.pooled.close)
    return rows


class _ConnectionEnded(Exception):
    """The read's connection was ended under it: the read is sent once more."""


def _let_go(pooled: PoolProxiedConnection, driver: Any, error: BaseException) -> None:
    """Check in a connection the driver refused a statement on, discarded when the statement
    found it broken; ``_ConnectionEnded`` for a lost one, and an outage other than that is
    raised at once. Runs in SQLAlchemy's greenlet."""
    lost = driver.is_closed() or connection_lost(error)
    if lost or connection_broke(error):
        discard(pooled)
    else:
        pooled.close()
    if lost:
        raise _ConnectionEnded from error
    if (outage := outage_of(error)) is not None:
        # Stopped at the server's time limit, or no answer within the client's: sent again,
        # the read would only wait again.
        raise outage from error


class PreparedRead:
    """A read in SQLAlchemy Core, compiled once per dialect and sent through the driver."""

    def __init__(self, statement: Executable) -> None:
        self.statement = statement
        self._compiled: dict[str, tuple[str, tuple[str, ...]]] = {}

    def sql(self, dialect: Dialect) -> tuple[str, tuple[str, ...]]:
        """The statement's text for ``dialect`` and its parameters' names in order."""
        compiled = self._compiled.get(dialect.name)
        if compiled is None:
            form = self.statement.compile(  # type: ignore[attr-defined]
                dialect=dialect,
                schema_translate_map={None: KAVEX_SCHEMA},
                render_schema_translate=True,
            )
            compiled = (form.string, tuple(form.positiontup or ()))
            self._compiled[dialect.name] = compiled
        return compiled

    async def fetch(self, engine: AsyncEngine, **params: Any) -> list[Any]:
        """The rows of the read (asyncpg records, read by column name)."""
        sync_engine = engine.sync_engine
        sql, names = self.sql(sync_engine.dialect)
        arguments = tuple([params[name] for name in names])
        kept = kept_connections(engine)
        try:
            if kept is not None and (kept_one := await kept.take()) is not None:
                rows = await _read_on_kept(sync_engine, kept, kept_one, sql, arguments)
            else:
                # Check-out, read and check-in in one of SQLAlchemy's greenlets, not one each.
                rows = await greenlet_spawn(
                    _read_on_pooled_connection, sync_engine, sql, arguments, kept
                )
        except _ConnectionEnded:
            # What ended one connection (a restart, a purge of sessions) likely ended its
            # peers: the pool renews those opened until now, as it does for a lost one.
            rows = None
            if kept is not None:
                await greenlet_spawn(kept.renew_all)
        if rows is not None:
            return rows
        # Sent once more on another connection (one the server ended is renewed at check-out)
        # and reported the store's way: SQLAlchemy's errors, a broken connection discarded.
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


def _held_permission_names(
    user_id: ColumnElement[str] | InstrumentedAttribute[str],
) -> CompoundSelect:
    """The names of the permissions the user ``user_id`` holds through its roles or directly,
    each once (the user's own column when correlated with an enclosing user row)."""
    return union(
        select(PermissionModel.name)
        .join(RolePermissionModel, PermissionModel.id == RolePermissionModel.permission_id)
        .join(UserRoleModel, RolePermissionModel.role_id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == user_id)
        .correlate(UserModel),
        select(PermissionModel.name)
        .join(UserPermissionModel, PermissionModel.id == UserPermissionModel.permission_id)
        .where(UserPermissionModel.user_id == user_id)
        .correlate(UserModel),
    )


_HELD = _held_permission_names(bindparam("user_id")).subquery()
USER_PERMISSIONS = PreparedRead(
    select(_HELD.c.name).where(
        exists().where(
            UserModel.id == bindparam("user_id"),
            UserModel.organization_id == bindparam("organization_id"),
        )
    )
)
"""Permission names a user at home in the organisation holds through roles or directly, each
once."""

SESSION_WITH_USER_AND_PERMISSIONS = PreparedRead(
    SESSION_WITH_USER.statement.add_columns(  # type: ignore[attr-defined]
        func.array(_held_permission_names(UserModel.id).scalar_subquery()).label("permission_names")
    )
)
"""``SESSION_WITH_USER`` with the names of the permissions its user holds (empty without a
user): a session check and the permission checks after it in one round trip."""

_PREVIEWS: list[BindParameter[str]] = [bindparam("preview"), bindparam("other_preview")]
API_KEY_CANDIDATES = PreparedRead(
    select(
        *ApiKeyModel.__table__.columns,
        UserModel.is_active.label("owner_is_active"),
        of_organization(ApiKeyModel.organization_id).label("owner_belongs"),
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
of the two given, each with whether its owning user and its organisation are active and whether
that user is at home in the key's organisation or a member of it (NULL for a key without
either)."""


def _sponsor_active() -> Any:
    """Whether the owner of the agent row of the enclosing statement is active, when she is at
    home in or a member of the agent's operator organisation; NULL when she is neither."""
    return (
        select(UserModel.is_active)
        .where(
            UserModel.id == AgentModel.owner_user_id,
            of_organization(AgentModel.operator_org_id),
        )
        .correlate(AgentModel)
        .scalar_subquery()
        .label("sponsor_active")
    )


_AGENT_IDS = bindparam("agent_ids", type_=ARRAY(String))
AGENTS = PreparedRead(
    select(*AgentModel.__table__.columns, _sponsor_active()).where(
        AgentModel.id == any_(_AGENT_IDS)
    )
)
"""The agent rows of these ids, each with whether its sponsor stands behind it
(``sponsor_active``): a delegation chain's agents and its holder, in one read."""

_ORGANIZATION_ID: BindParameter[str] = bindparam("organization_id")
_USER_ID: BindParameter[str] = bindparam("user_id")
_CHAIN_ORIGIN = select(
    select(OrganizationModel.is_active)
    .where(OrganizationModel.id == _ORGANIZATION_ID)
    .scalar_subquery()
    .label("organization_is_active"),
    select(UserModel.is_active)
    .where(UserModel.id == _USER_ID, UserModel.organization_id == _ORGANIZATION_ID)
    .scalar_subquery()
    .label("user_is_active"),
    select(SessionModel.expires_at)
    .join(UserModel, UserModel.id == SessionModel.user_id)
    .where(
        SessionModel.id == bindparam("session_id"),
        SessionModel.user_id == _USER_ID,
        SessionModel.is_revoked.is_(False),
        UserModel.organization_id == _ORGANIZATION_ID,
    )
    .scalar_subquery()
    .label("session_expires_at"),
)
CHAIN_ORIGIN = PreparedRead(_CHAIN_ORIGIN)
"""Where a delegation chain began, in one row: whether the organisation is active, whether
the user, at home there, is active, and when that user's session of this id, not revoked,
expires (each NULL when there is no such row)."""

_ORIGIN = _CHAIN_ORIGIN.subquery("chain_origin")
CHAIN_STATE = PreparedRead(
    select(_ORIGIN, *AgentModel.__table__.columns, _sponsor_active()).select_from(
        _ORIGIN.outerjoin(AgentModel, AgentModel.id == any_(_AGENT_IDS))
    )
)
"""``CHAIN_ORIGIN`` with the agents of these ids and whether each one's sponsor stands behind
it: a row for each (one row of NULL agent columns for none), each with the chain's origin."""
