"""The canonical user record with its permission, role and standard-role checks."""

from __future__ import annotations

from datetime import datetime
from typing import TYPE_CHECKING, Any

from pydantic import BaseModel, Field

if TYPE_CHECKING:
    from kavex.core.roles.mappings import ProviderType
    from kavex.core.roles.standard import StandardRole

__all__ = ["User"]


class User(BaseModel):
    """A user as every provider reports it, independent of the provider's own representation."""

    id: str = Field(..., description="Unique identifier for the user")
    email: str | None = Field(default=None, description="User's email address")
    display_name: str | None = Field(default=None, description="User's display name")
    username: str | None = Field(default=None, description="User's username")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    avatar_url: str | None = Field(default=None, description="URL to user's avatar")
    is_active: bool = Field(default=True, description="Whether the account is active")
    is_verified: bool = Field(default=False, description="Whether email is verified")
    organization_id: str = Field(..., description="Primary organization ID (required)")
    roles: list[str] = Field(default_factory=list, description="Assigned role names")
    permissions: list[str] = Field(default_factory=list, description="Granted permission names")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    last_login_at: datetime | None = Field(default=None, description="Last login timestamp")

    def has_permission(self, permission: str) -> bool:
        """Whether ``permission`` is granted by exact name (no wildcards)."""
        return permission in self.permissions

    def has_role(self, role: str) -> bool:
        """Whether ``role`` is assigned, as the provider names it."""
        return role in self.roles

    def has_any_permission(self, permissions: list[str]) -> bool:
        """Whether at least one of ``permissions`` is granted."""
        return any(permission in self.permissions for permission in permissions)

    def has_all_permissions(self, permissions: list[str]) -> bool:
        """Whether every one of ``permissions`` is granted."""
        return all(permission in self.permissions for permission in permissions)

    def _is_platform_admin(self) -> bool:
        # Only a stored boolean true grants platform administration: "false", "0" or 1 must not.
        return self.metadata.get("is_platform_admin") is True

    def _get_provider_type(self) -> ProviderType | None:
        """The provider type named in the metadata, or None when absent, not text or unknown."""
        from kavex.core.roles.mappings import ProviderType

        value = self.metadata.get("provider_type")
        if not value or not isinstance(value, str):
            return None
        try:
            return ProviderType(value.lower())
        except ValueError:
            return None

    def _convert_role_to_standard(
        self, user_role: str, provider_type: ProviderType | None
    ) -> StandardRole | None:
        """The standard role of ``user_role``; without a provider type every table is tried."""
        from kavex.core.roles.mappings import ProviderType, get_standard_role_from_provider

        if provider_type:
            return get_standard_role_from_provider(user_role, provider_type)
        for candidate in ProviderType:
            standard = get_standard_role_from_provider(user_role, candidate)
            if standard is not None:
                return standard
        return None

    def _collect_standard_roles(self) -> set[StandardRole]:
        """The standard roles that the user's role names translate to, without implied roles."""
        provider_type = self._get_provider_type()
        collected: set[StandardRole] = set()
        for user_role in self.roles:
            standard = self._convert_role_to_standard(user_role, provider_type)
            if standard is not None:
                collected.add(standard)
        return collected

    def has_standard_role(self, role: StandardRole, respect_hierarchy: bool = True) -> bool:
        """Whether the user holds ``role``, directly or (by default) through the role hierarchy."""
        from kavex.core.roles.standard import StandardRole, get_implied_roles

        if self._is_platform_admin():
            return True if respect_hierarchy else role == StandardRole.PLATFORM_ADMIN
        collected = self._collect_standard_roles()
        if not respect_hierarchy:
            return role in collected
        return any(role in get_implied_roles(held) for held in collected)

    def get_standard_roles(self) -> list[StandardRole]:
        """The user's standard roles, each once; platform administrator first when flagged."""
        from kavex.core.roles.standard import StandardRole

        standard_roles = [StandardRole.PLATFORM_ADMIN] if self._is_platform_admin() else []
        collected = self._collect_standard_roles()
        standard_roles.extend(
            role for role in StandardRole if role in collected and role not in standard_roles
        )
        return standard_roles
