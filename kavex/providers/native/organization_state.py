"""Whether an organisation is there and admits anyone: its record, and the refusal of what
belongs to an inactive one (its logins, sessions and API keys)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import select

from kavex.core.exceptions import OrganizationInactiveError
from kavex.providers.native.column_values import key_is
from kavex.providers.native.mappers import map_organization_model_to_organization
from kavex.providers.native.models import OrganizationModel

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession

    from kavex.core.types.organization import Organization

__all__ = ["inactive_organization", "organization_by_id", "refuse_inactive_organization"]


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
        select(OrganizationModel.is_active).where(key_is(OrganizationModel.id, organization_id))
    )
    if active is False:
        raise inactive_organization(organization_id)


async def organization_by_id(session: AsyncSession, organization_id: str) -> Organization | None:
    row = (
        await session.execute(
            select(OrganizationModel).where(key_is(OrganizationModel.id, organization_id))
        )
    ).scalar_one_or_none()
    return None if row is None else map_organization_model_to_organization(row)
