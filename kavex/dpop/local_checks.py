"""What a DPoP provider that checks proofs itself keeps and runs: its server nonces (signed,
so that nothing is kept per nonce), its replay cache, the shared proof check over them, and
the reading of a token's key binding."""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from typing import Any

from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.proof_handler import nonce_required_refusal, validate_proof_with_replay_and_nonce
from kavex.dpop.replay import ReplayCache
from kavex.dpop.signed_nonce import SignedNonces
from kavex.dpop.thumbprint import digests_equal

__all__ = ["LocalProofChecks", "cnf_binding_verdict"]


class LocalProofChecks:
    """Proofs and server nonces checked by this instance.

    Its nonces are signed with a key derived from ``config.nonce_secret``: every instance
    given the same secret, in any process, accepts them. Its replay cache is its own. The
    proof check runs in the default executor: it verifies a signature, and the cache takes
    a lock.
    """

    def __init__(self, config: DPoPConfig | None = None) -> None:
        self.config = config if config is not None else DPoPConfig()
        secret = self.config.nonce_secret
        self._nonce_manager = SignedNonces(
            None if secret is None else secret.get_secret_value(),
            lifetime=self.config.nonce_lifetime,
            leeway=self.config.iat_leeway,
        )
        self._replay_cache = ReplayCache(
            ttl=self.config.jti_cache_ttl,
            max_size=self.config.jti_cache_max_size,
            max_per_key=self.config.jti_cache_max_per_key,
        )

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
        """Check a proof (RFC 9449) off the event loop, remembering its jti once it passed;
        one without a nonce where nonces are required is refused at once, on the loop (it
        reads the proof's claims, nothing more)."""
        refused = nonce_required_refusal(dpop_proof, self.config)
        if refused is not None:
            return refused
        return await asyncio.to_thread(
            self._validate_dpop_proof_sync, dpop_proof, http_method, http_uri, access_token
        )

    async def generate_nonce(self) -> str:
        """A new server nonce, for the "DPoP-Nonce" response header; good for any proof for
        ``nonce_lifetime`` seconds. A MAC over the time: cheap enough for the event loop."""
        return self._nonce_manager.generate()

    async def validate_nonce(self, nonce: str) -> bool:
        """Whether ``nonce`` was issued under this instance's key and is still good; checking
        it spends nothing."""
        return self._nonce_manager.validate(nonce)

    async def renewed_nonce(self, nonce: str | None) -> str | None:
        """The nonce the answer to an accepted proof that carried ``nonce`` sends: a fresh
        one once ``nonce`` is past half its life, so that the client's next proofs never
        carry one that ran out; None while it is younger, or where nonces are off."""
        if not self.config.nonce_enabled:
            return None
        return self._nonce_manager.renewal(nonce)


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
