"""The native provider of every capability: one instance, one engine, every gateway slot."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import (
    NativeAgentMixin,
    NativeApiKeyMixin,
    NativeAuditMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativePartnerRegistryMixin,
    NativeSessionMixin,
    NativeThirdPartyMixin,
    NativeUserStoreMixin,
)

if TYPE_CHECKING:
    from kavex.core.protocols.organization import OrganizationProvider

__all__ = ["NativeProvider", "PostgreSQLProvider"]


class NativeProvider(
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeOrganizationMixin,
    NativeApiKeyMixin,
    NativeThirdPartyMixin,
    NativeAgentMixin,
    NativePartnerRegistryMixin,
    NativeAuditMixin,
):
    """Logins, sessions, users, organisations, API keys, integration credentials, agents, SSO
    partners and the audit trail from one native store; the order of the bases decides which
    definition serves a shared name."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)

    def _get_organization_provider(self) -> OrganizationProvider | None:
        # Partners are checked against this store's own organisations.
        return self


PostgreSQLProvider = NativeProvider
