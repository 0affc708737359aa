"""A user's stored link to an account at an outside service; it never holds the credential."""

from __future__ import annotations

from datetime import datetime
from typing import Any

from pydantic import BaseModel, Field

__all__ = ["ThirdPartyIntegration"]


class ThirdPartyIntegration(BaseModel):
    """One account of a user at one connector, with a masked preview of its credential."""

    id: str = Field(..., description="Unique identifier")
    user_id: str = Field(..., description="Owner user ID")
    connector: str = Field(..., description="Third-party service name")
    user_identifier: str = Field(..., description="Account identifier in third-party service")
    auth_string_preview: str | None = Field(default=None, description="Masked auth token preview")
    scopes: list[str] = Field(default_factory=list, description="Granted scopes")
    is_selected: bool = Field(
        default=False, description="Whether this is the default integration for this connector"
    )
    is_active: bool = Field(default=True, description="Whether integration is active")
    organization_id: str | None = Field(
        default=None, description="Organization scope for multi-tenancy"
    )
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")

    def has_scope(self, scope: str) -> bool:
        """Whether ``scope`` is granted by exact name; wildcards have no meaning here."""
        return scope in self.scopes
