"""Typed inputs of user and organisation writes, and the two kinds of login credentials."""

from __future__ import annotations

from typing import Any, TypeAlias

from pydantic import BaseModel, ConfigDict, Field, model_validator

from kavex.core.email_address import EmailAddress
from kavex.core.types.auth import ExternalIdentity

__all__ = [
    "Credentials",
    "OrganizationCreateInput",
    "OrganizationUpdateInput",
    "PasswordCredentials",
    "TokenCredentials",
    "UserCreateInput",
    "UserUpdateInput",
]

_DESC_ADDITIONAL_METADATA = "Additional metadata"
_SLUG_PATTERN = r"^[a-z0-9][a-z0-9-]*$"


class UserCreateInput(BaseModel):
    """A user to create; every field has a value once built."""

    email: EmailAddress | None = Field(default=None, description="User's email address")
    username: str | None = Field(default=None, description="User's username")
    display_name: str | None = Field(default=None, description="User's display name")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    avatar_url: str | None = Field(default=None, description="URL to user's avatar image")
    is_active: bool = Field(default=True, description="Whether the user account is active")
    is_verified: bool = Field(default=False, description="Whether the user's email is verified")
    organization_id: str | None = Field(
        default=None, description="Organization the user belongs to"
    )
    roles: list[str] = Field(default_factory=list, description="Initial roles to assign")
    metadata: dict[str, Any] = Field(default_factory=dict, description=_DESC_ADDITIONAL_METADATA)
    external_identity: ExternalIdentity | None = Field(
        default=None,
        exclude=True,
        description="Optional external identity to link to the user at creation time",
    )

    def to_dict(self) -> dict[str, Any]:
        """The set fields as a mapping; an attached identity is handed on as the record itself."""
        data = self.model_dump(exclude_none=True)
        if not data.get("roles"):
            data["roles"] = []
        if not data.get("metadata"):
            data["metadata"] = {}
        if self.external_identity is not None:
            data["external_identity"] = self.external_identity
        return data


class UserUpdateInput(BaseModel):
    """A partial change to a user; None leaves the stored value unchanged."""

    email: EmailAddress | None = Field(default=None, description="New email address")
    username: str | None = Field(default=None, description="New username")
    display_name: str | None = Field(default=None, description="New display name")
    first_name: str | None = Field(default=None, description="New first name")
    last_name: str | None = Field(default=None, description="New last name")
    avatar_url: str | None = Field(default=None, description="New avatar URL")
    is_active: bool | None = Field(default=None, description="New active status")
    is_verified: bool | None = Field(default=None, description="New verified status")
    metadata: dict[str, Any] | None = Field(default=None, description="New metadata")

    def to_dict(self) -> dict[str, Any]:
        """Only the fields that change."""
        return self.model_dump(exclude_none=True)


class OrganizationCreateInput(BaseModel):
    """An organisation to create."""

    name: str = Field(..., min_length=1, max_length=255, description="Organization name")
    slug: str | None = Field(
        default=None,
        max_length=100,
        pattern=_SLUG_PATTERN,
        description="URL-friendly identifier (auto-generated from name if omitted)",
    )
    description: str | None = Field(
        default=None, max_length=2000, description="Organization description"
    )
    is_active: bool = Field(default=True, description="Whether the organization is active")
    owner_id: str | None = Field(default=None, max_length=36, description="Owner user ID")
    settings: dict[str, Any] = Field(default_factory=dict, description="Organization settings")
    metadata: dict[str, Any] = Field(default_factory=dict, description=_DESC_ADDITIONAL_METADATA)

    def to_dict(self) -> dict[str, Any]:
        """The set fields as a mapping, always with "settings" and "metadata"."""
        data = self.model_dump(exclude_none=True)
        data.setdefault("settings", {})
        data.setdefault("metadata", {})
        return data


class OrganizationUpdateInput(BaseModel):
    """A partial change to an organisation; given values meet the creation constraints."""

    name: str | None = Field(
        default=None, min_length=1, max_length=255, description="Organization name"
    )
    slug: str | None = Field(
        default=None, max_length=100, pattern=_SLUG_PATTERN, description="URL-friendly identifier"
    )
    description: str | None = Field(
        default=None, max_length=2000, description="Organization description"
    )
    is_active: bool | None = Field(default=None, description="Whether the organization is active")
    owner_id: str | None = Field(default=None, max_length=36, description="Owner user ID")
    settings: dict[str, Any] | None = Field(default=None, description="Organization settings")
    metadata: dict[str, Any] | None = Field(default=None, description=_DESC_ADDITIONAL_METADATA)

    def to_dict(self) -> dict[str, Any]:
        """Only the fields that change."""
        return self.model_dump(exclude_none=True)


class PasswordCredentials(BaseModel):
    """A password login under an e-mail address or a user name."""

    # Validation errors would otherwise repeat the raw input, secret included.
    model_config = ConfigDict(hide_input_in_errors=True)

    email: EmailAddress | None = Field(default=None, description="User's email address")
    username: str | None = Field(default=None, description="User's username")
    password: str = Field(..., description="User's password", repr=False)

    @model_validator(mode="after")
    def validate_identifier(self) -> PasswordCredentials:
        """Refuse a login that names neither an e-mail address nor a user name."""
        if not self.email and not self.username:
            raise ValueError("Either email or username must be provided")
        return self

    def to_dict(self) -> dict[str, Any]:
        """The entries a provider reads: "password", then "email" and "username" when set."""
        data: dict[str, Any] = {"password": self.password}
        if self.email:
            data["email"] = self.email
        if self.username:
            data["username"] = self.username
        return data


class TokenCredentials(BaseModel):
    """A login with an access token that an outside identity service issued."""

    # Validation errors would otherwise repeat the raw input, secret included.
    model_config = ConfigDict(hide_input_in_errors=True)

    access_token: str = Field(..., description="The access token", repr=False)
    refresh_token: str | None = Field(
        default=None, description="Optional refresh token", repr=False
    )

    def to_dict(self) -> dict[str, Any]:
        """The entries a provider reads: "access_token", then "refresh_token" when set."""
        data: dict[str, Any] = {"access_token": self.access_token}
        if self.refresh_token:
            data["refresh_token"] = self.refresh_token
        return data


Credentials: TypeAlias = PasswordCredentials | TokenCredentials
