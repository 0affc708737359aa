"""The provider protocols that every Kavex back end implements."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from kavex.core.protocols.agent import AgentProvider
from kavex.core.protocols.api_key import ApiKeyProvider
from kavex.core.protocols.audit import AuditHandler
from kavex.core.protocols.authentication import AuthenticationProvider
from kavex.core.protocols.dpop import DPoPProvider
from kavex.core.protocols.organization import OrganizationProvider
from kavex.core.protocols.partner_registry import PartnerRegistryProvider
from kavex.core.protocols.session import SessionProvider
from kavex.core.protocols.third_party import ThirdPartyIntegrationProvider
from kavex.core.protocols.user_store import UserStoreProvider

__all__ = [
    "AuthenticationProvider",
    "SessionProvider",
    "UserStoreProvider",
    "OrganizationProvider",
    "ApiKeyProvider",
    "ThirdPartyIntegrationProvider",
    "DPoPProvider",
    "AgentProvider",
    "PartnerRegistryProvider",
    "FullstackProvider",
    "SupportsInitialize",
    "AuditHandler",
]


@runtime_checkable
class FullstackProvider(
    AuthenticationProvider,
    SessionProvider,
    UserStoreProvider,
    OrganizationProvider,
    Protocol,
):
    """One provider serving authentication, sessions, users and organisations at once."""


@runtime_checkable
class SupportsInitialize(Protocol):
    """A provider that prepares its resources (such as its schema) at application start-up."""

    async def initialize(self) -> None:
        """Prepare the provider's resources."""
        ...
