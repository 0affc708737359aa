"""Which users count as of an organisation, and who may own what is filed under one.

A user is of an organisation when it is at home there or a member of it; only such a user
may own an API key, an agent or an integration filed under the organisation.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import exists, or_, select

from kavex.core.exceptions import OrganizationNotFoundError, UserNotFoundError
from kavex.providers.native.models import OrganizationModel, UserModel, UserOrganizationModel

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement
    from sqlalchemy.ext.asyncio import AsyncSession
    from sqlalchemy.orm import QueryableAttribute

__all__ = ["of_organization", "owner_refusal"]


def of_organization(organization_id: str | QueryableAttribute[str | None]) -> ColumnElement[bool]:
    """Users at home in the organisation or members of it; the organisation may be a column of
    the enclosing statement."""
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
