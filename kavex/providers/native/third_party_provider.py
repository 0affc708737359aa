"""The native provider of users' encrypted credentials for outside services alone.

Its configuration must hold encryption keys (``encryption_key``, or keys in
``crypto_config``): the stored credentials are encrypted.
"""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import (
    NativeAuditMixin,
    NativeBaseMixin,
    NativeThirdPartyMixin,
)

__all__ = ["NativeThirdPartyProvider", "PostgreSQLThirdPartyProvider"]


class NativeThirdPartyProvider(NativeBaseMixin, NativeThirdPartyMixin, NativeAuditMixin):
    """Stores, selects and decrypts users' connector credentials."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLThirdPartyProvider = NativeThirdPartyProvider
