"""The contract of a back end that manages organisations and their members."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from kavex.core.types.inputs import OrganizationCreateInput, OrganizationUpdateInput
from kavex.core.types.organization import Organization
from kavex.core.types.user import User

__all__ = ["OrganizationProvider"]


@runtime_checkable
class OrganizationProvider(Protocol):
    """Creation, change, deletion and listing of organisations, and their membership.

    Organisation data comes as the typed input or as a plain mapping of the same field names.
    """

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        """Store a new organisation; a taken slug raises ``OrganizationAlreadyExistsError``."""
        ...

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        """Change the given fields; raises ``OrganizationNotFoundError`` or
        ``OrganizationAlreadyExistsError``."""
        ...

    async def delete_organization(self, organization_id: str) -> bool:
        """Remove the organisation and its memberships; raises ``OrganizationNotFoundError``."""
        ...

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organisation with that identifier, or none."""
        ...

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        """The organisation with that slug, or none."""
        ...

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        """One page of all organisations."""
        ...

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        """Make the user a member; for a member, apply the role or, without one, yield false.

        Raises ``OrganizationNotFoundError`` (tested first) or ``UserNotFoundError``.
        """
        ...

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        """Remove the membership; false when the user was not a member."""
        ...

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """Home users and linked users of the organisation, each once."""
        ...

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        """Set a member's role; a non-member is added as by ``add_user_to_organization``."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
