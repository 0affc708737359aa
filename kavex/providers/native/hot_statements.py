"""The statements of the reads every guarded request makes (``hot_reads`` sends them).

Each is written once in SQLAlchemy Core with the conditions the rest of the store uses, and
answers in one round trip what a session, permission, API key or delegation check needs.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import ARRAY, String, and_, any_, bindparam, exists, func, or_, select, union

from kavex.providers.native.hot_reads import PreparedRead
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
from kavex.providers.native.organization_scope import at_home, of_organization

if TYPE_CHECKING:
    from sqlalchemy import BindParameter, ColumnElement
    from sqlalchemy.orm import InstrumentedAttribute
    from sqlalchemy.sql import CompoundSelect

__all__ = [
    "AGENTS",
    "API_KEY_CANDIDATES",
    "CHAIN_ORIGIN",
    "CHAIN_STATE",
    "CHAIN_STATE_OF_ONE",
    "SESSION_WITH_USER",
    "SESSION_WITH_USER_AND_PERMISSIONS",
    "USER_PERMISSIONS",
    "role_names_of_user",
]


def role_names_of_user() -> Any:
    """The role names of the user row of the enclosing statement, as an array (NULL for none)."""
    return (
        select(func.array_agg(RoleModel.name))
        .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
        .where(UserRoleModel.user_id == UserModel.id)
        .scalar_subquery()
    )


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
            at_home(bindparam("organization_id"), bindparam("user_id")),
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
        exists().where(at_home(bindparam("organization_id"), bindparam("user_id")))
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
    .where(at_home(_ORGANIZATION_ID, _USER_ID))
    .scalar_subquery()
    .label("user_is_active"),
    select(SessionModel.expires_at)
    .join(UserModel, UserModel.id == SessionModel.user_id)
    .where(
        SessionModel.id == bindparam("session_id"),
        SessionModel.is_revoked.is_(False),
        at_home(_ORGANIZATION_ID, _USER_ID),
    )
    .scalar_subquery()
    .label("session_expires_at"),
)
CHAIN_ORIGIN = PreparedRead(_CHAIN_ORIGIN)
"""Where a delegation chain began, in one row: whether the organisation is active, whether
the user, at home there, is active, and when that user's session of this id, not revoked,
expires (each NULL when there is no such row)."""

_ORIGIN = _CHAIN_ORIGIN.subquery("chain_origin")


def _chain_state(agents: ColumnElement[bool]) -> PreparedRead:
    return PreparedRead(
        select(_ORIGIN, *AgentModel.__table__.columns, _sponsor_active()).select_from(
            _ORIGIN.outerjoin(AgentModel, agents)
        )
    )


CHAIN_STATE = _chain_state(AgentModel.id == any_(_AGENT_IDS))
"""``CHAIN_ORIGIN`` with the agents of these ids and whether each one's sponsor stands behind
it: a row for each (one row of NULL agent columns for none), each with the chain's origin."""

# A chain of one agent, the usual one, reads it by its key: PostgreSQL plans a list of ids
# anew at every execution (its generic plan guesses ten ids), which costs it more than the read.
CHAIN_STATE_OF_ONE = _chain_state(AgentModel.id == bindparam("agent_id"))
"""``CHAIN_STATE`` of a chain whose only agent is that of ``agent_id``."""
