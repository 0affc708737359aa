"""The native provider of password logins and sessions.

It composes the user store too: checking a session returns its ``User``, looked up through
``get_user_by_id`` on the same instance.
"""

from __future__ import annotations

from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins import (
    NativeAuditMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
)

__all__ = ["NativeAuthProvider", "PostgreSQLAuthProvider"]


class NativeAuthProvider(
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeAuditMixin,
):
    """Fills the gateway's authentication and session slots from one native store."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLAuthProvider = NativeAuthProvider
