"""Which records a call that names an organisation finds, and who may own what is filed under
one.

A call that names an organisation finds, changes and deletes only that organisation's
records: its users at home there (``at_home``), what is filed under it (``filed_under``) and
its roles (``roles_of``); another organisation's record is answered as an unknown one. A
user is of an organisation when it is at home there or a member of it; only such a user may
own an API key, an agent or an integration filed under the organisation.
"""

from __future__ import annotations

from enum import Enum
from typing import TYPE_CHECKING, Literal

from sqlalchemy import and_, exists, or_, select

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import (
    KavexError,
    OrganizationInactiveError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.providers.native.column_values import key_is
from kavex.providers.native.models import (
    OrganizationModel,
    RoleModel,
    UserModel,
    UserOrganizationModel,
)

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement
    from sqlalchemy.ext.asyncio import AsyncSession
    from sqlalchemy.orm import QueryableAttribute

__all__ = ["at_home", "filed_under", "of_organization", "owner_refusal", "roles_of"]


class _Every(Enum):
    USER = "every user"


def at_home(
    organization_id: str | ColumnElement[str] | QueryableAttribute[str | None],
    user_id: str | ColumnElement[str] | Literal[_Every.USER] | None = _Every.USER,
) -> ColumnElement[bool]:
    """Users at home in the organisation, a membership there not counting; with ``user_id``,
    that user only (an id that names nothing, None included, names no user)."""
    home = key_is(UserModel.organization_id, organization_id)
    return home if user_id is _Every.USER else and_(key_is(UserModel.id, user_id), home)


def filed_under(
    column: QueryableAttribute[str | None] | QueryableAttribute[str], organization_id: object
) -> ColumnElement[bool]:
    """Records whose organisation ``column`` names the organisation: all that a call naming it
    may find or change of them (an id that names nothing, None included, names none)."""
    return key_is(column, organization_id)


def roles_of(organization_id: object, *, platform: bool) -> ColumnElement[bool]:
    """The roles a call naming the organisation finds: the custom roles made in it and, with
    ``platform``, the platform's (the standard roles and the custom roles made before roles
    had an organisation), which every organisation reads and assigns but none changes."""
    own = filed_under(RoleModel.organization_id, organization_id)
    return or_(own, RoleModel.organization_id.is_(None)) if platform else own


def of_organization(organization_id: str | QueryableAttribute[str | None]) -> ColumnElement[bool]:
    """Users at home in the organisation or members of it; the organisation may be a column of
    the enclosing statement."""
    # Correlated with every enclosing statement, however deep it sits below them.
    membership = (
        exists()
        .where(
            UserOrganizationModel.user_id == UserModel.id,
            key_is(UserOrganizationModel.organization_id, organization_id),
        )
        .correlate_except(UserOrganizationModel)
    )
    return or_(at_home(organization_id), membership)


async def owner_refusal(
    session: AsyncSession, user_id: str, organization_id: str, *, active: bool = False
) -> KavexError | None:
    """Why the user may not own what is filed under the organisation (an API key, an agent, an
    integration): the organisation does not exist, or the user is neither at home in it nor a
    member of it; with ``active``, also the organisation or the user is inactive. None when it
    may."""
    organization_active, user_active = (
        await session.execute(
            select(
                select(OrganizationModel.is_active)
                .where(OrganizationModel.id == organization_id)
                .scalar_subquery(),
                select(UserModel.is_active)
                .where(UserModel.id == user_id, of_organization(organization_id))
                .scalar_subquery(),
            )
        )
    ).one()
    if organization_active is None:
        return OrganizationNotFoundError(
            f"Organization '{shown_text(organization_id)}' not found; create it first.",
            organization_id=organization_id,
        )
    if user_active is None:
        return UserNotFoundError(
            f"User '{shown_text(user_id)}' not found in organization '{shown_text(organization_id)}': it is neither "
            "at home there nor a member; add it to the organization first.",
            user_id=user_id,
        )
    if active and not organization_active:
        return OrganizationInactiveError(
            f"Organization '{shown_text(organization_id)}' is inactive: reactivate it "
            "(update_organization with is_active=True) before filing anything under it.",
            organization_id=organization_id,
        )
    if active and not user_active:
        return ValidationError(
            f"User '{shown_text(user_id)}' is deactivated and cannot be the accountable owner; reactivate "
            "the user or name an active one.",
            details={"user_id": user_id},
        )
    return None
