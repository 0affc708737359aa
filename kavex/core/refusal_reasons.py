"""What an HTTP body says when a DPoP proof or a delegation token is refused.

Their error texts repeat what a parser said of the input (a JWT library's complaint, a piece
of a header): fine for a log, not for a caller. Each kind of refusal gets one short fixed
reason; the detail goes to the log at DEBUG. Every other error keeps its own message.
"""

from __future__ import annotations

import logging

from kavex.core.types.result import Error, ErrorCode

__all__ = ["public_reason"]

_FIXED_REASONS: dict[ErrorCode, str] = {
    ErrorCode.INVALID_DPOP_PROOF: "Invalid DPoP proof",
    ErrorCode.DPOP_NONCE_REQUIRED: "DPoP nonce required",
    ErrorCode.DPOP_KEY_MISMATCH: "DPoP key does not match the token's binding",
    ErrorCode.DELEGATION_TOKEN_INVALID: "Invalid delegation token",
    ErrorCode.DELEGATION_TOKEN_EXPIRED: "Delegation token expired",
    ErrorCode.INVALID_DELEGATION_CHAIN: "Invalid delegation chain",
}


def public_reason(error: Error, log: logging.Logger) -> str:
    """The text a refusal's body carries for ``error``; a parser's detail is logged instead."""
    reason = _FIXED_REASONS.get(error.code)
    if reason is None:
        return error.message
    log.debug("%s: %s", reason, error.message)
    return reason
