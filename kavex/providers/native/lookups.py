"""Conditions, checks and reads that several native capabilities share."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import exists, func, or_, select

from kavex.core.exceptions import (
    OrganizationInactiveError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.providers.native.mappers import map_organization_model_to_organization
from kavex.providers.native.models import OrganizationModel, UserModel, UserOrganizationModel

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement
    from sqlalchemy.ext.asyncio import AsyncSession

    from kavex.core.types.organization import Organization

__all__ = [
    "check_page",
    "email_is",
    "inactive_organization",
    "of_organization",
    "organization_by_id",
    "owner_refusal",
    "refuse_inactive_organization",
]


# The largest offset or limit PostgreSQL takes.
_BIGINT_MAX = 2**63 - 1


def of_organization(organization_id: str) -> ColumnElement[bool]:
    """Users at home in the organisation or members of it."""
    membership = exists().where(
        UserOrganizationModel.user_id == UserModel.id,
        UserOrganizationModel.organization_id == organization_id,
    )
    return or_(UserModel.organization_id == organization_id, membership)


async def owner_refusal(
    session: AsyncSession, user_id: str, organization_id: str
) -> OrganizationNotFoundError | UserNotFoundError | None:
    """Why the user may not own what is filed under the organisation (an API key, an agent, an
    integration): the organisation does not exist, or the user is neither at home in it nor a
    member of it; none when it may."""
    organization_exists, user_belongs = (
        await session.execute(
            select(
                exists().where(OrganizationModel.id == organization_id),
                exists().where(UserModel.id == user_id, of_organization(organization_id)),
            )
        )
    ).one()
    if not organization_exists:
        return OrganizationNotFoundError(
            f"Organization '{organization_id}' not found; create it first.",
            organization_id=organization_id,
        )
    if not user_belongs:
        return UserNotFoundError(
            f"User '{user_id}' not found in organization '{organization_id}': it is neither "
            "at home there nor a member; add it to the organization first.",
            user_id=user_id,
        )
    return None


def inactive_organization(organization_id: str) -> OrganizationInactiveError:
    """The refusal of a login, session or API key of an inactive organisation."""
    return OrganizationInactiveError(
        f"Organization '{organization_id}' is inactive: its logins, sessions and API keys are "
        "refused until it is reactivated (update_organization with is_active=True).",
        organization_id=organization_id,
    )


async def refuse_inactive_organization(session: AsyncSession, organization_id: str) -> None:
    """Raise the refusal of an inactive organisation; one that does not exist is the caller's
    to answer."""
    active = await session.scalar(
        select(OrganizationModel.is_active).where(OrganizationModel.id == organization_id)
    )
    if active is False:
        raise inactive_organization(organization_id)


def email_is(email: str, organization_id: str) -> tuple[ColumnElement[bool], ...]:
    """Users of the organisation (at home there) whose address is ``email`` in any letter case."""
    return (
        func.lower(UserModel.email) == func.lower(email),
        UserModel.organization_id == organization_id,
    )


def check_page(offset: int, limit: int) -> None:
    """Refuse a page the database would refuse: an offset or limit that is not a whole number
    from 0 to PostgreSQL's largest bigint."""
    for name, value in (("offset", offset), ("limit", limit)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise ValidationError(f"{name} must be a whole number (got {type(value).__name__})")
    if offset < 0 or limit < 0:
        raise ValidationError(
            f"offset and limit must not be negative (got offset={offset}, limit={limit})"
        )
    if offset > _BIGINT_MAX or limit > _BIGINT_MAX:
        raise ValidationError(f"offset and limit must be at most {_BIGINT_MAX}")


async def organization_by_id(session: AsyncSession, organization_id: str) -> Organization | None:
    row = (
        await session.execute(
            select(OrganizationModel).where(OrganizationModel.id == organization_id)
        )
    ).scalar_one_or_none()
    return None if row is None else map_organization_model_to_organization(row)
