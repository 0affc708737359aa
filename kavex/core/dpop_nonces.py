"""The server nonces a web answer sends (RFC 9449 section 8), from the DPoP provider.

A refusal for a missing or stale nonce sends a fresh one; an accepted proof's answer sends one
when the provider says the client's is past half its life (``SupportsNonceRenewal``), else
whenever the proof carried one. A provider that cannot give one (its pool full, or away) is
an outage of the DPoP provider, answered 503 at either edge, never a server error.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.protocols.capabilities import SupportsNonceRenewal, offers
from kavex.core.unavailability import outage_named_by

if TYPE_CHECKING:
    from collections.abc import Awaitable

    from kavex.core.protocols.dpop import DPoPProvider
    from kavex.core.types.dpop import DPoPProofClaims

__all__ = ["answer_nonce", "refusal_nonce"]

_PROVIDER = "dpop_provider"


async def _nonce_of(call: Awaitable[str | None]) -> str | None:
    try:
        return await outage_named_by(_PROVIDER, call)
    except RuntimeError as exc:
        # The published single-use nonce store raises this once its pool is full: no nonce
        # can be had, as from a provider that is away.
        raise ProviderUnavailableError(
            "The DPoP provider could not issue a server nonce", provider=_PROVIDER
        ) from exc


async def refusal_nonce(provider: DPoPProvider) -> str | None:
    """The nonce a ``use_dpop_nonce`` refusal sends."""
    return await _nonce_of(provider.generate_nonce())


async def answer_nonce(provider: DPoPProvider | None, claims: DPoPProofClaims | None) -> str | None:
    """The nonce the answer to a request whose proof was accepted with ``claims`` sends, or
    None."""
    if provider is None or claims is None:
        return None
    if offers(provider, SupportsNonceRenewal):
        return await _nonce_of(provider.renewed_nonce(claims.nonce))  # type: ignore[attr-defined]
    if claims.nonce is None:
        return None
    return await _nonce_of(provider.generate_nonce())
