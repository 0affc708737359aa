"""What an HTTP body says when a DPoP proof or a delegation token is refused.

Their error texts repeat what a parser said of the input (a JWT library's complaint, a piece
of a header): fine for a log, not for a caller. Each kind of refusal gets one short fixed
reason; the detail goes to the log at DEBUG. Every other error keeps its own message.
"""

from __future__ import annotations

import logging

from kavex.core.types.result import Error, ErrorCode

__all__ = ["NONCE_NOT_ACCEPTED", "PROOF_REPLAYED", "REFUSAL_DETAIL", "public_reason"]

# What a DPoP check puts under this key of a refusal's details when it knows more than the
# error code says: the client can then be told what to do, without the parser's words.
REFUSAL_DETAIL = "refusal"
NONCE_NOT_ACCEPTED = "nonce_not_accepted"
"""The proof carried a server nonce, already spent by an earlier proof or expired."""
PROOF_REPLAYED = "proof_replayed"
"""The proof was presented before (its ``jti`` was seen)."""

_FIXED_REASONS: dict[ErrorCode, str] = {
    ErrorCode.INVALID_DPOP_PROOF: "Invalid DPoP proof",
    ErrorCode.DPOP_NONCE_REQUIRED: "DPoP nonce required",
    ErrorCode.DPOP_KEY_MISMATCH: "DPoP key does not match the token's binding",
    ErrorCode.DELEGATION_TOKEN_INVALID: "Invalid delegation token",
    ErrorCode.DELEGATION_TOKEN_EXPIRED: "Delegation token expired",
    ErrorCode.INVALID_DELEGATION_CHAIN: "Invalid delegation chain",
}


_MARKED_REASONS: dict[tuple[ErrorCode, str], str] = {
    (ErrorCode.DPOP_NONCE_REQUIRED, NONCE_NOT_ACCEPTED): (
        "DPoP nonce already used or expired: sign a new proof with a fresh nonce"
    ),
    (ErrorCode.INVALID_DPOP_PROOF, PROOF_REPLAYED): (
        "DPoP proof already used: sign a new proof for each request"
    ),
}


def public_reason(error: Error, log: logging.Logger) -> str:
    """The text a refusal's body carries for ``error``; a parser's detail is logged instead."""
    marker = error.details.get(REFUSAL_DETAIL)
    reason = _MARKED_REASONS.get((error.code, marker)) if isinstance(marker, str) else None
    reason = reason or _FIXED_REASONS.get(error.code)
    if reason is None:
        return error.message
    log.debug("%s: %s", reason, error.message)
    return reason
