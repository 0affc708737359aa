"""The contract of the back end that keeps users, their identities, passwords and roles."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.organization import Organization
from kavex.core.types.role import Role
from kavex.core.types.user import User

__all__ = ["UserStoreProvider"]


@runtime_checkable
class UserStoreProvider(Protocol):
    """Users, external identity links, passwords, roles and permissions, organisation context.

    The store writes no audit events; the gateway's user operations do that around it.
    Look-ups answer a miss with none or an empty list.

    A store that also holds the organisations, the sessions and the agents may offer
    ``read_chain_state(agent_ids, organization_id, user_id, session_id)``: a ``ChainState``
    telling at once what ``get_agents``, ``get_organization``, ``get_user_by_id`` and
    ``get_active_sessions`` would tell of a delegation chain, or None to be asked those
    instead. It is optional and no part of the instance check: the gateway uses it to check
    a chain's agents, organisation and root in one read where it is offered.
    """

    # Users

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        """The user with this identifier, or none."""
        ...

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """The user with this e-mail address, or none."""
        ...

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The user linked to this external identity, or none."""
        ...

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        """Create the user, assigning ``user_data.roles`` without checking who asks.

        Raises ``UserAlreadyExistsError``, ``RoleNotFoundError`` or ``ValidationError``.
        """
        ...

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        """Create the user and set the password.

        This default makes two separate writes: when setting the password raises, the user
        stays without one. A store that owns its database overrides it with one transaction.
        """
        user = await self.create_user(user_data, organization_id=organization_id)
        await self.set_user_password(user.id, password, organization_id=organization_id)
        return user

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        """Apply the given fields; raises ``UserNotFoundError`` or ``ValidationError``."""
        ...

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        """Delete the user; raises ``UserNotFoundError`` when there is none."""
        ...

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """One page of the organisation's users."""
        ...

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        """Users whose name, e-mail address or username matches the query."""
        ...

    # External identity links

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        """Link the identity to the user.

        Raises ``UserNotFoundError``, or ``IdentityAlreadyLinkedError`` when another user holds it.
        """
        ...

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        """Remove the user's link to the identity of that provider kind and instance."""
        ...

    # Passwords

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set the password, keeping only a hash of it.

        Raises ``UserNotFoundError``; a password against the store's policy is refused with
        ``InvalidCredentialsError``.
        """
        ...

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Whether the password is the user's; no login step follows."""
        ...

    # Roles and permissions

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        """Names of the user's roles."""
        ...

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Give the role on the caller's authority.

        A platform administrator may always, an organisation administrator within its own
        organisation. Raises ``UserNotFoundError`` (user or caller), ``PermissionDeniedError``
        or ``RoleNotFoundError``.
        """
        ...

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Take the role away, on the same rule and with the same failures as ``assign_role``."""
        ...

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        """The user's permissions, direct and through roles."""
        ...

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        """Whether the user holds the permission, for the resource when one is named."""
        ...

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Create a custom role; raises ``RoleAlreadyExistsError`` or ``NotSupportedError``."""
        ...

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        """The role of that name, or none."""
        ...

    async def list_roles(self, organization_id: str) -> list[Role]:
        """All roles of the organisation, system and custom."""
        ...

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Replace what is given; raises ``RoleNotFoundError``, ``SystemRoleError`` or
        ``NotSupportedError``."""
        ...

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        """Delete a custom role; raises ``RoleNotFoundError``, ``SystemRoleError`` or
        ``NotSupportedError``."""
        ...

    # Organisation context

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organisation, read-only, or none."""
        ...

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """Every organisation the user belongs to."""
        ...

    async def health_check(self) -> bool:
        """True when the store is available."""
        ...
