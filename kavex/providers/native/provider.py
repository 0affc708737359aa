"""The native provider of every capability: one instance, one engine, every gateway slot."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import (
    NativeAgentMixin,
    NativeApiKeyMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativePartnerRegistryMixin,
    NativeSessionMixin,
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
    NativeAgentMixin,
    NativePartnerRegistryMixin,
):
    """Logins, sessions, users, organisations, API keys, agents and SSO partners from one
    native store; the order of the bases decides which definition serves a shared name."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)

    def _get_organization_provider(self) -> OrganizationProvider | None:
        # Partners are checked against this store's own organisations.
        return self


PostgreSQLProvider = NativeProvider
