"""The role record of role-based access control."""

from __future__ import annotations

from datetime import datetime
from typing import Any

from pydantic import BaseModel, Field

__all__ = ["Role"]


class Role(BaseModel):
    """A named collection of permission names that can be assigned to users."""

    id: str = Field(..., description="Unique identifier")
    name: str = Field(..., description="Role name")
    display_name: str | None = Field(default=None, description="Display name")
    description: str | None = Field(default=None, description="Role description")
    permissions: list[str] = Field(default_factory=list, description="Permission names")
    is_system: bool = Field(default=False, description="Whether system-defined")
    organization_id: str | None = Field(default=None, description="Organization scope")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
