"""Authentication methods, token bundles, external identities and session summaries."""

from __future__ import annotations

from datetime import datetime, timezone
from enum import Enum
from typing import TYPE_CHECKING, Any, NamedTuple, TypedDict

from pydantic import BaseModel, ConfigDict, Field

from kavex.core.types.expiry import has_expired

if TYPE_CHECKING:
    from kavex.core.types.user import User

__all__ = ["AuthMethod", "AuthToken", "ExternalIdentity", "SessionInfo", "SessionUser"]


def _utc_now() -> datetime:
    return datetime.now(timezone.utc)


class AuthMethod(str, Enum):
    """Ways in which a principal can authenticate."""

    PASSWORD = "password"
    LDAP = "ldap"
    SAML = "saml"
    OAUTH2 = "oauth2"
    API_KEY = "api_key"
    TOKEN = "token"
    MFA = "mfa"


class AuthToken(BaseModel):
    """The token bundle a session provider hands out when it opens or refreshes a session."""

    # Validation errors would otherwise repeat the raw input, secret included.
    model_config = ConfigDict(hide_input_in_errors=True)

    access_token: str = Field(..., description="The access token", repr=False)
    token_type: str = Field(default="Bearer", description="Token type")
    expires_at: datetime | None = Field(default=None, description="Access token expiration")
    refresh_token: str | None = Field(default=None, description="Refresh token", repr=False)
    refresh_expires_at: datetime | None = Field(
        default=None, description="Refresh token expiration"
    )
    scope: str | None = Field(default=None, description="Token scope")
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")

    @property
    def is_expired(self) -> bool:
        """Whether the access token's expiry has passed; a token without expiry never expires."""
        return has_expired(self.expires_at)


class ExternalIdentity(BaseModel):
    """An account as an outside identity provider reports it, before it is linked to a user."""

    provider_type: str = Field(..., description="Type of authentication provider")
    provider_id: str = Field(..., description="Unique identifier for the provider")
    external_id: str = Field(..., description="User's ID in the external system")
    email: str | None = Field(default=None, description="User's email")
    username: str | None = Field(default=None, description="User's username")
    display_name: str | None = Field(default=None, description="User's display name")
    first_name: str | None = Field(default=None, description="User's first name")
    last_name: str | None = Field(default=None, description="User's last name")
    groups: list[str] = Field(default_factory=list, description="Groups in external system")
    attributes: dict[str, Any] = Field(default_factory=dict, description="Additional attributes")
    authenticated_at: datetime = Field(
        default_factory=_utc_now, description="Authentication timestamp"
    )


class SessionInfo(TypedDict):
    """Summary of one active session."""

    id: str
    created_at: datetime
    expires_at: datetime


class SessionUser(NamedTuple):
    """The user of a checked session and, when the session provider read them with it, the
    names of the permissions the user holds in the session's organisation; None when it did
    not (each permission is then asked of the user store)."""

    user: User
    permissions: frozenset[str] | None
