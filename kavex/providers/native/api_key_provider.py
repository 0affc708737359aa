"""The native provider of API keys alone, for service-to-service authentication."""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import NativeApiKeyMixin, NativeAuditMixin, NativeBaseMixin

__all__ = ["NativeApiKeyProvider", "PostgreSQLApiKeyProvider"]


class NativeApiKeyProvider(NativeBaseMixin, NativeApiKeyMixin, NativeAuditMixin):
    """Issues, checks, rotates and revokes API keys in the native store."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLApiKeyProvider = NativeApiKeyProvider
