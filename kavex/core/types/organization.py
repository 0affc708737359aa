"""The organisation (tenant) record."""

from __future__ import annotations

from datetime import datetime
from typing import Any

from pydantic import BaseModel, Field

__all__ = ["Organization"]


class Organization(BaseModel):
    """A tenant as a provider reports it; the input records carry the write constraints."""

    id: str = Field(..., description="Unique identifier")
    name: str = Field(..., description="Organization name")
    slug: str | None = Field(default=None, description="URL-friendly identifier")
    description: str | None = Field(default=None, description="Description")
    is_active: bool = Field(default=True, description="Whether active")
    owner_id: str | None = Field(default=None, description="Owner user ID")
    settings: dict[str, Any] = Field(default_factory=dict, description="Organization settings")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
