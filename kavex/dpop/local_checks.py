"""What a DPoP provider that checks proofs itself keeps and runs: its own nonce store and
replay cache, the shared proof check over them, and the reading of a token's key binding."""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from typing import Any

from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.nonce import NonceManager
from kavex.dpop.proof_handler import validate_proof_with_replay_and_nonce
from kavex.dpop.replay import ReplayCache
from kavex.dpop.thumbprint import digests_equal

__all__ = ["LocalProofChecks", "cnf_binding_verdict"]


class LocalProofChecks:
    """Proofs and server nonces checked with stores that belong to this instance alone.

    The proof check and the stores' work run in the default executor: a check verifies a
    signature, and both stores take a lock.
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
        """Check a proof (RFC 9449) off the event loop, consuming its nonce and its jti."""
        return await asyncio.to_thread(
            self._validate_dpop_proof_sync, dpop_proof, http_method, http_uri, access_token
        )

    async def generate_nonce(self) -> str:
        """A new server nonce of this instance, for the "DPoP-Nonce" response header."""
        return await asyncio.to_thread(self._nonce_manager.generate)

    async def validate_nonce(self, nonce: str) -> bool:
        """Whether this instance issued ``nonce`` and it is fresh; it is spent either way."""
        return await asyncio.to_thread(self._nonce_manager.validate, nonce)


def cnf_binding_verdict(
    claims: Mapping[str, Any], jwk_thumbprint: str, *, no_cnf: str, no_jkt: str
) -> Result[bool]:
    """Whether the "cnf.jkt" of a token's claims names the key of ``jwk_thumbprint``.

    ``no_cnf`` and ``no_jkt`` are the messages for claims without a "cnf" and for a "cnf"
    without a "jkt", which say where the claims were read from.
    """
    cnf = claims.get("cnf")
    if cnf is None:
        return Result.err_from_code(ErrorCode.DPOP_KEY_MISMATCH, no_cnf)
    jkt = cnf.get("jkt") if isinstance(cnf, dict) else None
    if jkt is None:
        return Result.err_from_code(ErrorCode.DPOP_KEY_MISMATCH, no_jkt)
    # A jkt that is not ASCII text is no thumbprint, so it matches none.
    if not digests_equal(jkt, jwk_thumbprint):
        return Result.err_from_code(
            ErrorCode.DPOP_KEY_MISMATCH, "DPoP key thumbprint does not match token binding"
        )
    return Result.ok(True)
