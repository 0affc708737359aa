"""The native provider of organisations and their members alone."""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import NativeAuditMixin, NativeBaseMixin, NativeOrganizationMixin

__all__ = ["NativeOrganizationProvider", "PostgreSQLOrganizationProvider"]


class NativeOrganizationProvider(NativeBaseMixin, NativeOrganizationMixin, NativeAuditMixin):
    """Tenants and memberships for a multi-tenant application."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLOrganizationProvider = NativeOrganizationProvider
