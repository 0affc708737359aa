"""Records of SSO partner registration: modes, partners, their inputs and the one-time result."""

from __future__ import annotations

from datetime import datetime
from enum import Enum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "CLEAR_PARTNER_FIELD",
    "SSOMode",
    "SSOUserProvisioning",
    "SSOPartner",
    "SSOPartnerCreate",
    "SSOPartnerUpdate",
    "PartnerRegistrationResult",
]


class _ClearSentinelType:
    """Marker that clears a nullable allowlist in an update; one shared instance, no JSON form."""

    _instance: _ClearSentinelType | None = None

    def __new__(cls) -> _ClearSentinelType:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "CLEAR_PARTNER_FIELD"

    def __reduce__(self) -> tuple[type[_ClearSentinelType], tuple[()]]:
        # Copies and unpickling come back to the shared instance.
        return (_ClearSentinelType, ())


CLEAR_PARTNER_FIELD = _ClearSentinelType()

_NULLABLE_ALLOWLIST_DESC = (
    "Replace allowlist; CLEAR_PARTNER_FIELD to set NULL; None to leave unchanged"
)


class SSOMode(str, Enum):
    """Which sign-on flows a partner uses."""

    IDP_INITIATED = "idp_initiated"
    SP_INITIATED = "sp_initiated"
    BOTH = "both"


class SSOUserProvisioning(str, Enum):
    """How a partner's users come to exist."""

    JIT = "jit"
    PRE_PROVISIONED = "pre_provisioned"
    DISABLED = "disabled"


class SSOPartner(BaseModel):
    """A registered SSO partner as the registry returns it."""

    id: str = Field(..., description="Unique identifier for the partner")
    org_id: str | None = Field(default=None, description="Organization ID")
    partner_name: str = Field(..., description="Human-readable partner name")
    consumer_key: str = Field(..., description="Public consumer key")
    allowed_origins: list[str] | None = Field(
        default=None, description="Allowed origin URLs (None = no restriction)"
    )
    sso_mode: SSOMode = Field(
        default=SSOMode.IDP_INITIATED,
        description=(
            "SSO operation mode. Application-layer metadata — not enforced by the SDK. "
            "The consuming application should interpret this field to determine flow behavior."
        ),
    )
    user_provisioning: SSOUserProvisioning = Field(
        default=SSOUserProvisioning.JIT,
        description=(
            "User provisioning strategy. Application-layer metadata — not enforced by the SDK. "
            "The consuming application should implement provisioning logic based on this value."
        ),
    )
    metadata: dict[str, Any] = Field(default_factory=dict, description="Additional metadata")
    allowed_email_domains: list[str] | None = Field(
        default=None, description="Restrict SSO to these email domains (None = no restriction)"
    )
    allowed_source_ips: list[str] | None = Field(
        default=None, description="Restrict SSO to these source IPs/CIDRs (None = no restriction)"
    )
    max_users: int | None = Field(
        default=None,
        description=(
            "Maximum number of users for this partner (None = no limit). "
            "Application-layer metadata — not enforced by the SDK. "
            "The consuming application should check user counts against this limit."
        ),
    )
    allowed_roles: list[str] | None = Field(
        default=None,
        description=(
            "Restrict assignable roles for SSO users (None = no restriction). "
            "Application-layer metadata — not enforced by the SDK. "
            "The consuming application should validate role assignments against this list."
        ),
    )
    is_active: bool = Field(default=True, description="Whether the partner is active")
    created_at: datetime | None = Field(default=None, description="Registration timestamp")
    updated_at: datetime | None = Field(default=None, description="Last update timestamp")


class SSOPartnerCreate(BaseModel):
    """The registration input; the registry sets identifiers, credentials and timestamps."""

    org_id: str | None = Field(default=None, description="Organization ID")
    partner_name: str = Field(..., description="Human-readable partner name")
    allowed_origins: list[str] | None = Field(
        default=None, description="Allowed origin URLs (None = no restriction)"
    )
    sso_mode: SSOMode = Field(default=SSOMode.IDP_INITIATED, description="SSO operation mode")
    user_provisioning: SSOUserProvisioning = Field(
        default=SSOUserProvisioning.JIT, description="User provisioning strategy"
    )
    metadata: dict[str, Any] | None = Field(default=None, description="Additional metadata")
    allowed_email_domains: list[str] | None = Field(
        default=None, description="Restrict SSO to these email domains (None = no restriction)"
    )
    allowed_source_ips: list[str] | None = Field(
        default=None, description="Restrict SSO to these source IPs/CIDRs (None = no restriction)"
    )
    max_users: int | None = Field(
        default=None, description="Maximum number of users for this partner (None = no limit)"
    )
    allowed_roles: list[str] | None = Field(
        default=None, description="Restrict assignable roles for SSO users (None = no restriction)"
    )


class SSOPartnerUpdate(BaseModel):
    """A partial update; None leaves a field unchanged, CLEAR_PARTNER_FIELD clears an allowlist."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    partner_name: str | None = Field(default=None, max_length=255, description="New display name")
    allowed_origins: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )
    sso_mode: SSOMode | None = Field(default=None, description="New SSO mode")
    user_provisioning: SSOUserProvisioning | None = Field(
        default=None, description="New user provisioning strategy"
    )
    metadata: dict[str, Any] | None = Field(default=None, description="Replace metadata dict")
    allowed_email_domains: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )
    allowed_source_ips: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )
    max_users: int | None = Field(default=None, ge=0, description="New max users quota (>= 0)")
    allowed_roles: list[str] | _ClearSentinelType | None = Field(
        default=None, description=_NULLABLE_ALLOWLIST_DESC
    )


class PartnerRegistrationResult(BaseModel):
    """The one-time answer of a registration or secret rotation, with the plaintext secret."""

    # Validation errors would otherwise repeat the raw input, secret included.
    model_config = ConfigDict(hide_input_in_errors=True)

    partner: SSOPartner = Field(..., description="Registered partner details")
    consumer_key: str = Field(..., description="Public consumer key")
    consumer_secret: str = Field(
        ..., description="Plaintext consumer secret (shown once)", repr=False
    )
