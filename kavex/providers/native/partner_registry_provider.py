"""The native provider of SSO partners alone."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import (
    NativeAuditMixin,
    NativeBaseMixin,
    NativePartnerRegistryMixin,
)

if TYPE_CHECKING:
    from kavex.core.protocols.organization import OrganizationProvider

__all__ = ["NativePartnerRegistryProvider", "PostgreSQLPartnerRegistryProvider"]


class NativePartnerRegistryProvider(NativeBaseMixin, NativePartnerRegistryMixin, NativeAuditMixin):
    """Registers SSO partners and checks their signed requests.

    Given an ``organization_provider``, partner writes check their organisation id against
    it; without one, partners are tied to no organisation store and the check is skipped.
    """

    def __init__(
        self, config: NativeConfig, organization_provider: OrganizationProvider | None = None
    ) -> None:
        super().__init__(config)
        self._injected_organization_provider = organization_provider

    def _get_organization_provider(self) -> OrganizationProvider | None:
        return self._injected_organization_provider


PostgreSQLPartnerRegistryProvider = NativePartnerRegistryProvider
