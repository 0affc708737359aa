"""New keys in place of the earlier platform's client and user keys.

An old key is only read for its kind and identifier: it is never verified against the earlier
platform and never made to work here. Each migration issues a brand-new key through the API
key provider, whose plain value the caller hands to the application instead of the old one.
"""

from __future__ import annotations

import hashlib
import logging
import re
from dataclasses import dataclass, field
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

from kavex.core.types.api_key import ApiKey, ApiKeyTier

if TYPE_CHECKING:
    from kavex.core.protocols.api_key import ApiKeyProvider

__all__ = [
    "VESK_CLIENT_KEY_PATTERN",
    "VESK_USER_KEY_PATTERN",
    "VESKKeyInfo",
    "VESKMigrator",
    "is_vesk_key",
    "parse_vesk_client_key",
    "parse_vesk_key",
    "parse_vesk_user_key",
]

logger = logging.getLogger(__name__)

VESK_CLIENT_KEY_PATTERN = re.compile(r"^sk-client-([a-f0-9-]{36})$")
VESK_USER_KEY_PATTERN = re.compile(r"^sk-user-([a-f0-9-]{36})$")

_SHOWN_CHARACTERS = 8


@dataclass
class VESKKeyInfo:
    """One recognised old key: its kind, identifier and the tier its replacement gets.

    The old key is a secret, and its identifier is most of it: neither is shown in the repr.
    """

    original_key: str = field(repr=False)
    key_type: str
    uuid: str = field(repr=False)
    kavex_tier: ApiKeyTier


def _parse(
    key: str, pattern: re.Pattern[str], key_type: str, tier: ApiKeyTier
) -> VESKKeyInfo | None:
    match = pattern.match(key)
    if match is None:
        return None
    return VESKKeyInfo(original_key=key, key_type=key_type, uuid=match.group(1), kavex_tier=tier)


def parse_vesk_client_key(key: str) -> VESKKeyInfo | None:
    return _parse(key, VESK_CLIENT_KEY_PATTERN, "client", ApiKeyTier.ORGANIZATION)


def parse_vesk_user_key(key: str) -> VESKKeyInfo | None:
    return _parse(key, VESK_USER_KEY_PATTERN, "user", ApiKeyTier.PERSONAL)


def parse_vesk_key(key: str) -> VESKKeyInfo | None:
    return parse_vesk_client_key(key) or parse_vesk_user_key(key)


def is_vesk_key(key: str) -> bool:
    return parse_vesk_key(key) is not None


def _target_metadata(metadata: dict[str, Any] | None) -> dict[str, Any]:
    """The caller's own mapping when it has entries (so they see what is added), else a new one."""
    return metadata if metadata else {}


class VESKMigrator:
    """Issues keys in place of old ones and counts them."""

    def __init__(self, api_key_provider: ApiKeyProvider) -> None:
        self._provider = api_key_provider
        self._migrated_count = 0
        self._failed_count = 0

    @property
    def migrated_count(self) -> int:
        return self._migrated_count

    @property
    def failed_count(self) -> int:
        """Migrations whose key the provider refused or failed to issue."""
        return self._failed_count

    def reset_counters(self) -> None:
        self._migrated_count = 0
        self._failed_count = 0

    async def _issue(
        self, migration_type: str, log_message: str, log_fields: dict[str, Any], **arguments: Any
    ) -> tuple[ApiKey, str]:
        """Mark the metadata, have the provider issue the key, count and log the outcome."""
        metadata = arguments["metadata"]
        metadata["migrated_from"] = "vesk"
        metadata["migration_type"] = migration_type
        metadata["migrated_at"] = datetime.now(timezone.utc).isoformat()
        try:
            record, plain_key = await self._provider.create_api_key(**arguments)
        except Exception:
            self._failed_count += 1
            raise
        self._migrated_count += 1
        logger.info(log_message, extra={"key_id": record.id, **log_fields})
        return record, plain_key

    async def migrate_vesk_client(
        self,
        name: str,
        organization_id: str,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str]:
        """An ORGANIZATION key in place of an old client key."""
        return await self._issue(
            "client",
            "Migrated VESK client to Kavex ORGANIZATION tier",
            {"organization_id": organization_id},
            name=name,
            tier=ApiKeyTier.ORGANIZATION,
            organization_id=organization_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=_target_metadata(metadata),
        )

    async def migrate_vesk_user(
        self,
        name: str,
        organization_id: str,
        user_id: str,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str]:
        """A PERSONAL key in place of an old user key; the provider judges ``user_id``."""
        return await self._issue(
            "user",
            "Migrated VESK user to Kavex PERSONAL tier",
            {"organization_id": organization_id, "user_id": "[REDACTED]"},
            name=name,
            tier=ApiKeyTier.PERSONAL,
            organization_id=organization_id,
            user_id=user_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=_target_metadata(metadata),
        )

    async def migrate_vesk_key_by_format(
        self,
        old_key: str,
        name: str,
        organization_id: str,
        user_id: str | None = None,
        scopes: list[str] | None = None,
        expires_at: datetime | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> tuple[ApiKey, str] | None:
        """The replacement of ``old_key`` of the kind its format shows; None when it is none."""
        info = parse_vesk_key(old_key)
        if info is None:
            logger.warning("Not a valid VESK key format: %s...", old_key[:_SHOWN_CHARACTERS])
            return None
        target = _target_metadata(metadata)
        # Only a digest of the old identifier is kept, so the new key does not carry it.
        target["old_vesk_uuid"] = hashlib.sha256(info.uuid.encode()).hexdigest()
        target["old_vesk_type"] = info.key_type
        if info.kavex_tier == ApiKeyTier.ORGANIZATION:
            return await self.migrate_vesk_client(
                name=name,
                organization_id=organization_id,
                scopes=scopes,
                expires_at=expires_at,
                metadata=target,
            )
        if user_id is None:
            raise ValueError("user_id is required for VESK user key migration")
        return await self.migrate_vesk_user(
            name=name,
            organization_id=organization_id,
            user_id=user_id,
            scopes=scopes,
            expires_at=expires_at,
            metadata=target,
        )
