"""API keys: tiers, scopes, storage and binding modes, the stored key and the identity it grants."""

from __future__ import annotations

from datetime import datetime
from enum import Enum
from typing import Annotated, Any

from pydantic import BaseModel, Field

from kavex.core.scopes import is_permitted, scopes_not_within
from kavex.core.types.expiry import has_expired

__all__ = [
    "ApiKeyTier",
    "ApiKeyScope",
    "KeyStorageMode",
    "KeyBindingMode",
    "ApiKey",
    "ApiKeyIdentity",
]

_KEYS_CREATE_SCOPE = "keys:create"


class ApiKeyTier(str, Enum):
    """Who owns a key. Ownership only: what a key may do is decided by its scopes."""

    PLATFORM = "platform"
    ORGANIZATION = "organization"
    PERSONAL = "personal"

    def can_create_tier(self, target_tier: ApiKeyTier) -> bool:
        """Whether the tier hierarchy lets a key of this tier create one of ``target_tier``."""
        creatable = {
            ApiKeyTier.PLATFORM: {
                ApiKeyTier.PLATFORM,
                ApiKeyTier.ORGANIZATION,
                ApiKeyTier.PERSONAL,
            },
            ApiKeyTier.ORGANIZATION: {ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL},
            ApiKeyTier.PERSONAL: set(),
        }
        return target_tier in creatable.get(self, set())

    @property
    def requires_organization_id(self) -> bool:
        return self in (ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL)

    @property
    def requires_user_id(self) -> bool:
        return self is ApiKeyTier.PERSONAL

    @property
    def forbids_user_id(self) -> bool:
        return self in (ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION)

    @property
    def forbids_organization_id(self) -> bool:
        return self is ApiKeyTier.PLATFORM


class ApiKeyScope(str, Enum):
    """Common plain scopes; matched like any other scope string."""

    READ = "read"
    WRITE = "write"
    DELETE = "delete"
    ADMIN = "admin"


class KeyStorageMode(str, Enum):
    """Whether a key's plain value can be retrieved after creation."""

    HASHED = "hashed"
    ENCRYPTED = "encrypted"


class KeyBindingMode(str, Enum):
    """Whether holding the key is enough, or each request must prove possession of a bound key."""

    BEARER = "bearer"
    DPOP = "dpop"
    # Reserved: no proof check exists yet for these two.
    SIGNATURE = "signature"
    MTLS = "mtls"


# Fields that a stored key and the identity it grants declare alike.
_Tier = Annotated[ApiKeyTier, Field(description="The ownership tier of this API key")]
_Scopes = Annotated[list[str], Field(description="Granted scopes")]
_OrganizationId = Annotated[str | None, Field(description="Organization ID")]
_UserId = Annotated[str | None, Field(description="Owner user ID")]
_ParentKeyId = Annotated[
    str | None, Field(description="ID of the parent key that created this key (for hierarchy)")
]
_BindingMode = Annotated[
    KeyBindingMode,
    Field(description="Proof-of-possession binding (bearer=unbound, dpop=sender-constrained)"),
]
_BoundJkt = Annotated[
    str | None,
    Field(
        description="JWK SHA-256 Thumbprint (RFC 7638) the key is bound to (DPoP/SIGNATURE modes)"
    ),
]


def _has_scope(granted_scopes: list[str], scope: str) -> bool:
    return is_permitted(granted_scopes, scope)


class ApiKey(BaseModel):
    """A stored API key as the provider hands it out; never the plain key nor its hash."""

    id: str = Field(description="Unique identifier for the API key")
    name: str = Field(description="Human-readable name for the key")
    key_preview: str = Field(description="First 8 characters of the key")
    tier: _Tier = ApiKeyTier.ORGANIZATION
    scopes: _Scopes = Field(default_factory=list)
    organization_id: _OrganizationId = None
    user_id: _UserId = None
    parent_key_id: _ParentKeyId = None
    is_active: bool = Field(default=True, description="Whether the key is active")
    expires_at: datetime | None = Field(default=None, description="Expiration timestamp")
    created_at: datetime | None = Field(default=None, description="Creation timestamp")
    last_used_at: datetime | None = Field(
        default=None, description="Last usage timestamp (written at most once a minute per key)"
    )
    revoked_at: datetime | None = Field(default=None, description="Revocation timestamp")
    created_by: str | None = Field(default=None, description="Creator user ID")
    storage_mode: KeyStorageMode = Field(
        default=KeyStorageMode.HASHED,
        description="How the key is stored (hashed=non-retrievable, encrypted=retrievable)",
    )
    is_retrievable: bool = Field(
        default=False,
        description="Whether the plain key can be retrieved via retrieve_api_key_secret()",
    )
    binding_mode: _BindingMode = KeyBindingMode.BEARER
    bound_jkt: _BoundJkt = None
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")

    def is_expired(self) -> bool:
        """Whether the key's lifetime has ended; only ``expires_at`` is read."""
        return has_expired(self.expires_at)

    def has_scope(self, scope: str) -> bool:
        return _has_scope(self.scopes, scope)

    def validate_tier_constraints(self) -> tuple[bool, str | None]:
        """(True, None) when the owner identifiers fit the tier, else (False, what is wrong)."""
        # Assignments are not validated, so a tier set later may still be its plain string.
        tier = ApiKeyTier(self.tier)
        if tier.requires_organization_id and self.organization_id is None:
            return False, f"Tier '{tier.value}' requires organization_id"
        if tier.forbids_organization_id and self.organization_id is not None:
            return False, f"Tier '{tier.value}' forbids organization_id"
        if tier.requires_user_id and self.user_id is None:
            return False, f"Tier '{tier.value}' requires user_id"
        if tier.forbids_user_id and self.user_id is not None:
            return False, f"Tier '{tier.value}' forbids user_id"
        return True, None

    def can_create_child_with_scopes(self, child_scopes: list[str]) -> bool:
        """Whether a child key holding ``child_scopes`` stays within this key's scopes.

        A wildcard child scope needs a parent scope that covers all it covers, so "*:*" in the
        parent hands out neither "calendar:*" nor "*:read".
        """
        return not scopes_not_within(child_scopes, self.scopes)


class ApiKeyIdentity(BaseModel):
    """The identity a validated API key grants: what authorisation decisions need."""

    api_key_id: str = Field(description="API key identifier")
    name: str = Field(description="API key name")
    tier: _Tier = ApiKeyTier.ORGANIZATION
    scopes: _Scopes = Field(default_factory=list)
    organization_id: _OrganizationId = None
    user_id: _UserId = None
    parent_key_id: _ParentKeyId = None
    binding_mode: _BindingMode = KeyBindingMode.BEARER
    bound_jkt: _BoundJkt = None

    @property
    def requires_proof(self) -> bool:
        """Whether the key may be accepted only after a proof of possession has passed."""
        return self.binding_mode != KeyBindingMode.BEARER

    def has_scope(self, scope: str) -> bool:
        return _has_scope(self.scopes, scope)

    def has_any_scope(self, scopes: list[str]) -> bool:
        """Whether the key holds at least one of ``scopes``."""
        return any(self.has_scope(scope) for scope in scopes)

    def is_platform_tier(self) -> bool:
        """Whether the key is of the platform tier."""
        return self.tier == ApiKeyTier.PLATFORM

    def is_organization_tier(self) -> bool:
        """Whether the key is of the organisation tier."""
        return self.tier == ApiKeyTier.ORGANIZATION

    def is_personal_tier(self) -> bool:
        """Whether the key is of the personal tier."""
        return self.tier == ApiKeyTier.PERSONAL

    def can_create_keys(self) -> bool:
        """Creating keys needs the "keys:create" scope and a tier above personal."""
        return self.has_scope(_KEYS_CREATE_SCOPE) and self.tier != ApiKeyTier.PERSONAL

    def can_create_tier(self, target_tier: ApiKeyTier) -> bool:
        return self.has_scope(_KEYS_CREATE_SCOPE) and ApiKeyTier(self.tier).can_create_tier(
            target_tier
        )
