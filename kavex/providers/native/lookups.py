"""Conditions, checks and reads that several native capabilities share."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import exists, func, or_, select

from kavex.core.exceptions import ValidationError
from kavex.providers.native.mappers import map_organization_model_to_organization
from kavex.providers.native.models import OrganizationModel, UserModel, UserOrganizationModel

if TYPE_CHECKING:
    from sqlalchemy import BindParameter, ColumnElement
    from sqlalchemy.ext.asyncio import AsyncSession

    from kavex.core.types.organization import Organization

__all__ = ["check_page", "email_is", "of_organization", "organization_by_id"]


def of_organization(organization_id: str | BindParameter[str]) -> ColumnElement[bool]:
    """Users at home in the organisation or members of it."""
    membership = exists().where(
        UserOrganizationModel.user_id == UserModel.id,
        UserOrganizationModel.organization_id == organization_id,
    )
    return or_(UserModel.organization_id == organization_id, membership)


def email_is(email: str, organization_id: str) -> tuple[ColumnElement[bool], ...]:
    """Users of the organisation (at home there) whose address is ``email`` in any letter case."""
    return (
        func.lower(UserModel.email) == func.lower(email),
        UserModel.organization_id == organization_id,
    )


def check_page(offset: int, limit: int) -> None:
    """Refuse a page the database would refuse: a negative offset or limit."""
    if offset < 0 or limit < 0:
        raise ValidationError(
            f"offset and limit must not be negative (got offset={offset}, limit={limit})"
        )


async def organization_by_id(session: AsyncSession, organization_id: str) -> Organization | None:
    row = (
        await session.execute(
            select(OrganizationModel).where(OrganizationModel.id == organization_id)
        )
    ).scalar_one_or_none()
    return None if row is None else map_organization_model_to_organization(row)
