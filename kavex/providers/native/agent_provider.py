"""The native provider of agents and their delegation tokens alone."""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import NativeAgentMixin, NativeAuditMixin, NativeBaseMixin

__all__ = ["NativeAgentProvider", "PostgreSQLAgentProvider"]


class NativeAgentProvider(NativeBaseMixin, NativeAgentMixin, NativeAuditMixin):
    """Registers agents and issues and checks their delegation tokens."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLAgentProvider = NativeAgentProvider
