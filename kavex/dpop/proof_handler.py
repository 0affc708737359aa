"""The one proof check that every DPoP provider runs: the proof, its server nonce, its reuse."""

from __future__ import annotations

from kavex.core.refusal_reasons import NONCE_NOT_ACCEPTED, PROOF_REPLAYED, REFUSAL_DETAIL
from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
from kavex.core.types.result import ErrorCode, Result
from kavex.dpop.errors import DPoPValidationError
from kavex.dpop.nonce import NonceChecker
from kavex.dpop.replay import ReplayCache
from kavex.dpop.validator import acceptance_remaining, lacks_nonce, validate_dpop_proof

__all__ = ["nonce_required_refusal", "validate_proof_with_replay_and_nonce"]

_NONCE_REQUIRED = "Server nonce required in DPoP proof"


def nonce_required_refusal(dpop_proof: str, config: DPoPConfig) -> Result[DPoPProofClaims] | None:
    """The refusal of a proof without a nonce where nonces are required, made before its
    signature is verified: the answer only sends the client a nonce, so a flood of such
    proofs costs the server no signature check. None for every other proof."""
    if config.nonce_enabled and lacks_nonce(dpop_proof):
        return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, _NONCE_REQUIRED)
    return None


def validate_proof_with_replay_and_nonce(
    dpop_proof: str,
    http_method: str,
    http_uri: str,
    access_token: str | None,
    config: DPoPConfig,
    replay_cache: ReplayCache,
    nonce_manager: NonceChecker,
) -> Result[DPoPProofClaims]:
    """Check a proof with the provider's own nonces and replay cache.

    Only a proof that passed every other check (signature, ``htm``, ``htu``, ``iat``,
    ``ath``, its nonce) is remembered, under its key's thumbprint: a refused one costs the
    replay cache nothing. A proof refused by the validator spends no single-use nonce.
    """
    refused = nonce_required_refusal(dpop_proof, config)
    if refused is not None:
        return refused
    try:
        claims = validate_dpop_proof(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_url=http_uri,
            access_token=access_token,
            config=config,
        )
    except DPoPValidationError as exc:
        code = (
            ErrorCode.DPOP_NONCE_REQUIRED
            if exc.error_code == "use_dpop_nonce"
            else ErrorCode.INVALID_DPOP_PROOF
        )
        return Result.err_from_code(code, exc.message)

    if config.nonce_enabled:
        if claims.nonce is None:
            return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, _NONCE_REQUIRED)
        if not nonce_manager.validate(claims.nonce):
            return Result.err_from_code(
                ErrorCode.DPOP_NONCE_REQUIRED,
                "Invalid or expired server nonce",
                {REFUSAL_DETAIL: NONCE_NOT_ACCEPTED},
            )

    # Remember the jti for as long as the proof itself could still pass the validator.
    if not replay_cache.check_and_store(
        claims.jti,
        retain_for=acceptance_remaining(claims.iat, config),
        key=claims.jwk_thumbprint,
    ):
        return Result.err_from_code(
            ErrorCode.INVALID_DPOP_PROOF,
            "DPoP proof jti has already been used (replay detected)",
            {REFUSAL_DETAIL: PROOF_REPLAYED},
        )
    return Result.ok(claims)
