"""The contract of a back end that issues and checks tiered API keys."""

from __future__ import annotations

from datetime import datetime
from typing import Any, Protocol, runtime_checkable

from kavex.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
from kavex.core.types.result import Result

__all__ = ["ApiKeyProvider"]


@runtime_checkable
class ApiKeyProvider(Protocol):
    """Creation, validation, rotation, revocation and listing of API keys.

    The provider enforces each key's owner rules and scope inheritance; it is never told who
    asks, so admitting the caller is the caller's duty. A plain key leaves it only from
    ``create_api_key``, ``rotate_api_key`` and ``retrieve_api_key_secret``.
    """

    async def create_api_key(
        self,
        name: str,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        organization_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        user_id: str | None = None,
        parent_key_id: str | None = None,
        metadata: dict[str, Any] | None = None,
        storage_mode: KeyStorageMode = KeyStorageMode.HASHED,
        binding_mode: KeyBindingMode = KeyBindingMode.BEARER,
        bound_jkt: str | None = None,
    ) -> tuple[ApiKey, str]:
        """Store a new key and yield its record with the plain value.

        Checks, in order: tier owner rules (``ValidationError``), binding against ``bound_jkt``
        (``ConfigurationError``), scope inheritance from the parent, encryption keys for
        ``ENCRYPTED`` storage (``ConfigurationError``).
        """
        ...

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        """The identity of an active, unexpired key; none otherwise (a provider may refuse a
        key of an inactive organisation with ``OrganizationInactiveError`` instead).

        A bound key's identity carries its binding; no proof is checked here.
        """
        ...

    async def get_api_key(self, key_id: str, organization_id: str | None = None) -> ApiKey | None:
        """The record, revoked keys included; none on a miss or another organisation's key."""
        ...

    async def revoke_api_key(self, key_id: str, organization_id: str | None = None) -> bool:
        """Revoke an active key and discard any encrypted copy; false when none was active."""
        ...

    async def rotate_api_key(
        self,
        key_id: str,
        organization_id: str | None = None,
        grace_period_seconds: int | None = None,
    ) -> tuple[ApiKey, str]:
        """Give the key a new value; the old one stays valid for the grace period (0 to 604800)."""
        ...

    async def retrieve_api_key_secret(
        self, key_id: str, organization_id: str | None = None
    ) -> str | None:
        """The plain value of an active ``ENCRYPTED`` key; none otherwise."""
        ...

    async def list_api_keys(
        self,
        organization_id: str | None = None,
        user_id: str | None = None,
        tier: ApiKeyTier | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        """The keys matching every filter given; no organisation means all of them."""
        ...

    def validate_tier_constraints(
        self, tier: ApiKeyTier, organization_id: str | None, user_id: str | None
    ) -> Result[None]:
        """Whether the tier's owner rules hold; a ``VALIDATION_ERROR`` when not."""
        ...

    async def validate_scope_inheritance(
        self, parent_key_id: str, child_scopes: list[str], organization_id: str | None = None
    ) -> Result[None]:
        """Whether every child scope lies within the parent key's scopes.

        ``API_KEY_NOT_FOUND`` for a missing parent; ``VALIDATION_ERROR`` with "invalid_scopes".
        """
        ...

    async def get_api_keys_by_tier(
        self,
        tier: ApiKeyTier,
        organization_id: str | None = None,
        include_revoked: bool = False,
    ) -> list[ApiKey]:
        """``list_api_keys`` with the tier filter."""
        ...

    async def get_child_keys(
        self, parent_key_id: str, include_revoked: bool = False
    ) -> list[ApiKey]:
        """The keys created by that parent key."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
