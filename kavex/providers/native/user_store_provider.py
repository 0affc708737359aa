"""The native provider of users, external identities, roles and permissions alone."""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import NativeAuditMixin, NativeBaseMixin, NativeUserStoreMixin

__all__ = ["NativeUserStoreProvider", "PostgreSQLUserStoreProvider"]


class NativeUserStoreProvider(NativeBaseMixin, NativeUserStoreMixin, NativeAuditMixin):
    """A native user store for deployments that authenticate elsewhere."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLUserStoreProvider = NativeUserStoreProvider
