"""The contract of a back end that keeps users' credentials for outside services."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from kavex.core.types.third_party import ThirdPartyIntegration

__all__ = ["ThirdPartyIntegrationProvider"]


@runtime_checkable
class ThirdPartyIntegrationProvider(Protocol):
    """Encrypted connector credentials, several accounts per connector, one of them selected.

    Organisation, user, connector and user identifier identify at most one integration. The
    credential leaves the provider only through ``get_decrypted_auth_string``.
    """

    async def store_integration(
        self,
        user_id: str,
        connector: str,
        auth_string: str,
        organization_id: str,
        user_identifier: str,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> ThirdPartyIntegration:
        """Store a new integration, selected when it is the user's first of the connector.

        Raises ``IntegrationAlreadyExistsError`` for a taken composite key.
        """
        ...

    async def get_integrations(
        self, user_id: str, organization_id: str, connector: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """The user's integrations, of one connector when given."""
        ...

    async def get_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The selected integration, as ``get_selected_integration``."""
        ...

    async def get_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The integration of the full composite key, or none."""
        ...

    async def get_selected_integration(
        self, user_id: str, connector: str, organization_id: str
    ) -> ThirdPartyIntegration | None:
        """The selected integration of that user and connector, or none."""
        ...

    async def set_selected_integration(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        """Move the selection to the named account, both changes together.

        Raises ``IntegrationNotFoundError``, leaving the selection unchanged.
        """
        ...

    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        """Whether the user holds an integration of the connector."""
        ...

    async def get_integrations_by_connector(
        self, connector: str, organization_id: str | None = None
    ) -> list[ThirdPartyIntegration]:
        """All integrations of the connector, across organisations when none is given."""
        ...

    async def update_integration(
        self,
        integration_id: str,
        organization_id: str,
        auth_string: str | None = None,
        scopes: list[str] | None = None,
        metadata: dict[str, Any] | None = None,
        is_active: bool | None = None,
    ) -> ThirdPartyIntegration:
        """Change what is given, merging metadata; raises ``IntegrationNotFoundError``."""
        ...

    async def delete_integration(self, integration_id: str, organization_id: str) -> bool:
        """Delete it, selecting the newest remaining sibling when it was selected.

        Raises ``IntegrationNotFoundError``.
        """
        ...

    async def delete_integration_by_user_identifier(
        self, user_id: str, connector: str, user_identifier: str, organization_id: str
    ) -> bool:
        """Delete the integration of the composite key; raises ``IntegrationNotFoundError``."""
        ...

    async def get_decrypted_auth_string(
        self, integration_id: str, organization_id: str
    ) -> str | None:
        """The plain credential, for server-side calls only; none on a miss."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
