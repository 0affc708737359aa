"""Reading a delegation token back, as every agent provider does alike: a stateless check of
its signature, audience and expiry, then its claims.

A client sends the same delegation token with every request until it expires, so what the
read of each of the most recent tokens found is kept (per token and secret key, as the
signatures are) and every read builds its records anew from it: the expiry, issue and
not-before times are judged at each read, and a token refused is never kept.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping
from datetime import datetime, timezone
from functools import lru_cache
from typing import Any, NamedTuple

from kavex.core.delegation.tokens import (
    decode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from kavex.core.exceptions import InvalidTokenError
from kavex.core.kept_records import Kept, kept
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

# The longest token whose read is kept: a chain of a few links with a profile and some
# constraints. A longer one (whoever delegates chooses its constraints) is read each time, so
# that the kept reads stay within a few megabytes.
_MOST_KEPT_LENGTH = 4096

_Decode = Callable[[str, str], Result[dict[str, Any]]]
_ParseChain = Callable[[Mapping[str, Any]], DelegationChain]
_ParseScope = Callable[[Mapping[str, Any]], DelegationScope]


def read_delegation_token(
    token: str,
    secret_key: str,
    *,
    decode: _Decode = decode_delegation_jwt,
    parse_chain: _ParseChain = parse_chain_from_claims,
    parse_scope: _ParseScope = parse_scope_from_claims,
) -> Result[DelegationToken]:
    """A stateless check: signature, audience and expiry, then the claims read back.

    A claim that the parsers refuse, or that raises a lookup, type, value, overflow or OS
    error while it is read, refuses the token; any other exception reaches the caller.
    Read with the library's own decoder and parsers, a token accepted is kept (see above).
    """
    own = (
        decode is decode_delegation_jwt
        and parse_chain is parse_chain_from_claims
        and parse_scope is parse_scope_from_claims
    )
    if (
        not own
        or not isinstance(token, str)
        or not isinstance(secret_key, str)
        or len(token) > _MOST_KEPT_LENGTH
    ):
        return _read(token, secret_key, decode, parse_chain, parse_scope)[0]
    try:
        read = _kept_read(token, secret_key)
    except _NotKept as refused:
        return refused.answer
    now = time.time()
    if read.expiry <= now or read.valid_from > now:
        # Expired since it was kept, or before its time again (a clock set back): the read
        # answers, as it answers any such token.
        return _read(token, secret_key, decode, parse_chain, parse_scope)[0]
    return Result.ok(read.token.built())


class _KeptRead(NamedTuple):
    token: Kept
    # The "exp" claim as the decoder judges it: expired once the time reaches it.
    expiry: int
    # The later of the "iat" and "nbf" claims, as the decoder judges them: not yet valid
    # while the time stands before it.
    valid_from: int


class _NotKept(Exception):
    """A read that is answered but not kept: a refusal, or a token read with the time of the
    read (one that carries no issue time)."""

    def __init__(self, answer: Result[DelegationToken]) -> None:
        super().__init__()
        self.answer = answer


@lru_cache(maxsize=1024)
def _kept_read(token: str, secret_key: str) -> _KeptRead:
    # What is raised is never kept: only accepted tokens take up an entry.
    answer, claims = _read(
        token, secret_key, decode_delegation_jwt, parse_chain_from_claims, parse_scope_from_claims
    )
    if answer.is_err or claims is None or "iat" not in claims:
        raise _NotKept(answer)
    valid_from = max(int(claims[name]) for name in ("iat", "nbf") if name in claims)
    return _KeptRead(kept(answer.value), int(claims["exp"]), valid_from)


def _read(
    token: str,
    secret_key: str,
    decode: _Decode,
    parse_chain: _ParseChain,
    parse_scope: _ParseScope,
) -> tuple[Result[DelegationToken], Mapping[str, Any] | None]:
    """The read's answer, and the claims it was made of (None where none were decoded)."""
    decoded = decode(token, secret_key)
    if decoded.is_err:
        return Result.err(decoded.error), None
    claims = decoded.value
    if "exp" not in claims:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: it has no expiry ('exp' claim).",
        ), claims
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
        ), claims
    except _MALFORMED_CLAIM_ERRORS:
        # Only a holder of the signing key can get here; its token is still refused.
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: its claims do not have the expected form.",
        ), claims
