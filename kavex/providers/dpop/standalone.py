"""A DPoP provider that needs no authorisation server: proofs, nonces and token binding."""

from __future__ import annotations

import asyncio
import base64
import json
import logging
from typing import Any

from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.nonce import NonceManager
from kavex.dpop.proof_handler import validate_proof_with_replay_and_nonce
from kavex.dpop.replay import ReplayCache
from kavex.dpop.thumbprint import digests_equal

__all__ = ["StandaloneDPoPProvider"]

logger = logging.getLogger(__name__)

_JWT_MIN_PARTS = 3


class StandaloneDPoPProvider:
    """Checks DPoP proofs with its own nonce store and replay cache, and reads a token's
    ``cnf.jkt`` to check its key binding.

    Nothing here sends nonces to clients: with ``nonce_enabled`` on (the default) every
    proof must carry a nonce from this object's ``generate_nonce``.
    """

    def __init__(self, config: DPoPConfig | None = None) -> None:
        self.config = config if config is not None else DPoPConfig()
        self._nonce_manager = NonceManager(lifetime=self.config.nonce_lifetime)
        self._replay_cache = ReplayCache(ttl=self.config.jti_cache_ttl)

    def _validate_dpop_proof_sync(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None,
    ) -> Result[DPoPProofClaims]:
        return validate_proof_with_replay_and_nonce(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
            config=self.config,
            replay_cache=self._replay_cache,
            nonce_manager=self._nonce_manager,
        )

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        return await asyncio.to_thread(
            self._validate_dpop_proof_sync, dpop_proof, http_method, http_uri, access_token
        )

    def _validate_token_binding_sync(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        # The token's signature is the session provider's business; the caller has verified
        # the token before asking about its binding.
        payload = _token_payload(access_token)
        if payload is None:
            return Result.err_from_code(
                ErrorCode.INVALID_DPOP_PROOF, "Cannot decode access token for binding validation"
            )
        cnf = payload.get("cnf")
        if cnf is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Access token has no cnf claim (not DPoP-bound)"
            )
        jkt = cnf.get("jkt") if isinstance(cnf, dict) else None
        if jkt is None:
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "Access token cnf claim has no jkt field"
            )
        # A jkt that is not ASCII text is no thumbprint, so it matches none.
        if not digests_equal(jkt, jwk_thumbprint):
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"
            )
        return Result.ok(True)

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        return await asyncio.to_thread(
            self._validate_token_binding_sync, access_token, jwk_thumbprint
        )

    async def generate_nonce(self) -> str:
        return await asyncio.to_thread(self._nonce_manager.generate)

    async def validate_nonce(self, nonce: str) -> bool:
        return await asyncio.to_thread(self._nonce_manager.validate, nonce)

    async def health_check(self) -> bool:
        """Always healthy: the provider depends on nothing outside this process."""
        return True


def _token_payload(access_token: str) -> dict[str, Any] | None:
    """The claims object of a JWT, read from its second segment without any check; None
    when the token holds none."""
    segments = access_token.split(".") if isinstance(access_token, str) else []
    if len(segments) < _JWT_MIN_PARTS:
        return None
    payload_segment = segments[1]
    remainder = len(payload_segment) % 4
    if remainder:
        payload_segment += "=" * (4 - remainder)
    try:
        payload = json.loads(base64.urlsafe_b64decode(payload_segment))
    except (ValueError, RecursionError):  # not base64, not JSON, or nested too deep to read
        return None
    return payload if isinstance(payload, dict) else None
