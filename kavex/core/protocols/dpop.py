"""The contract of providers that check DPoP proofs (RFC 9449)."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from kavex.core.types.dpop import DPoPProofClaims
from kavex.core.types.result import Result

__all__ = ["DPoPProvider"]


@runtime_checkable
class DPoPProvider(Protocol):
    """Proof checks with replay detection, token binding and server nonces.

    Thumbprints are JWK SHA-256 thumbprints (RFC 7638). Nonces and seen proofs may be kept per
    provider object.
    """

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """Check the proof against the request; with ``access_token`` its ``ath`` too.

        ``INVALID_DPOP_PROOF``, or ``DPOP_NONCE_REQUIRED`` when a required nonce is missing.
        """
        ...

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        """Whether the token's ``cnf.jkt`` is the thumbprint.

        ``DPOP_KEY_MISMATCH``, or ``INVALID_DPOP_PROOF`` for an unreadable token.
        """
        ...

    async def generate_nonce(self) -> str:
        """A fresh server nonce for the "DPoP-Nonce" response header."""
        ...

    async def validate_nonce(self, nonce: str) -> bool:
        """Whether this provider issued the nonce and it is unexpired; a check uses it up."""
        ...
