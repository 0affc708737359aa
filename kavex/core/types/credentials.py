"""Metadata of a user's stored password credential; it never carries the password or its hash."""

from __future__ import annotations

from datetime import datetime

from pydantic import BaseModel, Field


class UserCredentials(BaseModel):
    """A stored password credential described by its metadata alone."""

    id: str = Field(..., description="Unique identifier")
    user_id: str = Field(..., description="User ID")
    identifier: str = Field(..., description="Login identifier")
    organization_id: str | None = Field(default=None, description="Organization scope")
    is_active: bool = Field(default=True, description="Whether credentials are active")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")
    last_used_at: datetime | None = Field(default=None, description="Last usage timestamp")
