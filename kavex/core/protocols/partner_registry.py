"""The contract of providers that keep the registry of SSO partners."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from kavex.core.types.result import Result
from kavex.core.types.sso import (
    PartnerRegistrationResult,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)

__all__ = ["PartnerRegistryProvider"]


@runtime_checkable
class PartnerRegistryProvider(Protocol):
    """Partner registration and lifecycle, consumer credentials and request signatures.

    Every operation but ``health_check`` answers with a ``Result``, a miss included. The plain
    consumer secret leaves the registry only in a ``PartnerRegistrationResult``.
    """

    async def register_partner(
        self, partner: SSOPartnerCreate
    ) -> Result[PartnerRegistrationResult]:
        """Register an active partner with new consumer credentials.

        ``PARTNER_ALREADY_EXISTS`` or ``ORGANIZATION_NOT_FOUND``.
        """
        ...

    async def get_partner_by_consumer_key(self, consumer_key: str) -> Result[SSOPartner]:
        """The partner of that consumer key, active or not; ``PARTNER_NOT_FOUND``."""
        ...

    async def validate_partner_signature(
        self,
        consumer_key: str,
        signature: str,
        payload: str,
        timestamp: str,
        tolerance_seconds: int = 300,
        email: str | None = None,
        request_origin: str | None = None,
        source_ip: str | None = None,
    ) -> Result[SSOPartner]:
        """Check a signed request: partner, time, HMAC-SHA256 of "timestamp|key|payload",
        then the allowlists of the request facts given."""
        ...

    async def update_partner(
        self, partner_id: str, updates: SSOPartnerUpdate
    ) -> Result[SSOPartner]:
        """Patch the editable fields; ``PARTNER_NOT_FOUND``, ``PARTNER_ALREADY_EXISTS`` or
        ``VALIDATION_ERROR``."""
        ...

    async def rotate_consumer_secret(
        self, partner_id: str, grace_period_seconds: int | None = None
    ) -> Result[PartnerRegistrationResult]:
        """A new secret; the old one stays valid for the grace period.

        A grace period outside 0 to 604800 raises ``ValueError`` before anything changes.
        """
        ...

    async def deactivate_partner(self, partner_id: str) -> Result[bool]:
        """Make an active partner inactive; ``PARTNER_NOT_FOUND`` when none is active."""
        ...

    async def reactivate_partner(self, partner_id: str) -> Result[bool]:
        """Make an inactive partner active; ``PARTNER_NOT_FOUND`` when none is inactive."""
        ...

    async def list_partners(
        self, organization_id: str | None = None, is_active: bool | None = None
    ) -> Result[list[SSOPartner]]:
        """The partners matching the filters given."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
