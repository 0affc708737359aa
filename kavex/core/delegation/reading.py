"""Reading a delegation token back, as every agent provider does alike: a stateless check of
its signature, audience and expiry, then its claims.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from datetime import datetime, timezone
from typing import Any

from kavex.core.delegation.tokens import (
    decode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from kavex.core.exceptions import InvalidTokenError
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationScope,
    DelegationToken,
    TaskContext,
)
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "read_delegation_token",
]

# What a token signed with the right key may still hold in a malformed claim.
# InvalidTokenError is the claim parsers' own refusal of a chain or scope of the wrong shape.
_MALFORMED_CLAIM_ERRORS: tuple[type[Exception], ...] = (
    InvalidTokenError,
    LookupError,
    TypeError,
    ValueError,
    OverflowError,
    OSError,
)


def read_delegation_token(
    token: str,
    secret_key: str,
    *,
    decode: Callable[[str, str], Result[dict[str, Any]]] = decode_delegation_jwt,
    parse_chain: Callable[[Mapping[str, Any]], DelegationChain] = parse_chain_from_claims,
    parse_scope: Callable[[Mapping[str, Any]], DelegationScope] = parse_scope_from_claims,
) -> Result[DelegationToken]:
    """A stateless check: signature, audience and expiry, then the claims read back.

    A claim that the parsers refuse, or that raises a lookup, type, value, overflow or OS
    error while it is read, refuses the token; any other exception reaches the caller.
    """
    decoded = decode(token, secret_key)
    if decoded.is_err:
        return Result.err(decoded.error)
    claims = decoded.value
    if "exp" not in claims:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: it has no expiry ('exp' claim).",
        )
    try:
        chain = parse_chain(claims)
        scope = parse_scope(claims)
        task = TaskContext(
            id=claims.get("task_id", ""),
            purpose=claims.get("task_purpose", ""),
            data_sensitivity=claims.get("data_sensitivity", "standard"),
        )
        now = datetime.now(timezone.utc)
        issued_at = datetime.fromtimestamp(claims["iat"], timezone.utc) if "iat" in claims else now
        return Result.ok(
            DelegationToken(
                token=token,
                chain=chain,
                scope=scope,
                task=task,
                issued_at=issued_at,
                expires_at=datetime.fromtimestamp(claims["exp"], timezone.utc),
                agent_id=claims.get("sub", ""),
            )
        )
    except _MALFORMED_CLAIM_ERRORS:
        # Only a holder of the signing key can get here; its token is still refused.
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: its claims do not have the expected form.",
        )
