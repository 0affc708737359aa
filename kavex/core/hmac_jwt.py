"""Verifies and reads an HMAC-signed JWT in one pass, as PyJWT's decode would.

Every session check decodes its access token and every agent's request its delegation token,
so the token is read once by the compact reader (one split, one strict base64url decode a
segment), its signature checked by PyJWT's own algorithm object with a key prepared once per
secret, and its claims judged by the rules PyJWT's decode applies with its default options
(an expected audience, or none, as its ``audience`` and ``verify_aud`` say). The refusals are PyJWT's exception classes
with PyJWT's texts, so callers tell them apart as before.

A client sends the same token with every request until it expires, so the signature of each
of the most recent tokens is verified once per secret and list of algorithms; the claims, and
with them the times, are judged at every call.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from functools import lru_cache
from typing import Any

import jwt

from kavex.core.jws import decode_json_object, parse_compact

__all__ = ["decode_hmac_jwt"]

_NO_ALGORITHMS = (
    'It is required that you pass in a value for the "algorithms" argument when calling decode().'
)
_DETACHED_PAYLOAD = (
    'It is required that you pass in a value for the "detached_payload" argument to decode a '
    "message having the b64 header set to false."
)

# PyJWT names these refusals from 2.10 on; both are kinds of InvalidTokenError.
_INVALID_SUBJECT: type[jwt.InvalidTokenError] = getattr(
    jwt.exceptions, "InvalidSubjectError", jwt.InvalidTokenError
)
_INVALID_JTI: type[jwt.InvalidTokenError] = getattr(
    jwt.exceptions, "InvalidJTIError", jwt.InvalidTokenError
)


@lru_cache(maxsize=16)
def _prepared_key(algorithm_name: str, key: str) -> Any:
    # Preparing refuses secrets shaped like public keys; the outcome never changes for a key.
    return jwt.get_algorithm_by_name(algorithm_name).prepare_key(key)


def _whole_number(value: Any, refusal: type[jwt.PyJWTError], message: str) -> int:
    # The refusal is made only when it is raised: a time claim is read at every check.
    try:
        return int(value)
    except (ValueError, TypeError, OverflowError):
        raise refusal(message) from None


def _check_audience(claims: dict[str, Any], audience: str | None) -> None:
    if audience is None:
        if claims.get("aud"):
            raise jwt.InvalidAudienceError("Invalid audience")  # no audience is expected
        return
    if not claims.get("aud"):
        raise jwt.MissingRequiredClaimError("aud")
    named = claims["aud"]
    if isinstance(named, str):
        named = [named]
    if not isinstance(named, list) or any(not isinstance(entry, str) for entry in named):
        raise jwt.InvalidAudienceError("Invalid claim format in token")
    if audience not in named:
        raise jwt.InvalidAudienceError("Audience doesn't match")


def _check_claims(
    claims: dict[str, Any], required: Sequence[str], audience: str | None, verify_audience: bool
) -> None:
    for name in required:
        if claims.get(name) is None:
            raise jwt.MissingRequiredClaimError(name)
    now = time.time()
    if "iat" in claims:
        iat = _whole_number(
            claims["iat"], jwt.InvalidIssuedAtError, "Issued At claim (iat) must be an integer."
        )
        if iat > now:
            raise jwt.ImmatureSignatureError("The token is not yet valid (iat)")
    if "nbf" in claims:
        nbf = _whole_number(
            claims["nbf"], jwt.DecodeError, "Not Before claim (nbf) must be an integer."
        )
        if nbf > now:
            raise jwt.ImmatureSignatureError("The token is not yet valid (nbf)")
    if "exp" in claims:
        exp = _whole_number(
            claims["exp"], jwt.DecodeError, "Expiration Time claim (exp) must be an integer."
        )
        if exp <= now:
            raise jwt.ExpiredSignatureError("Signature has expired")
    if verify_audience:
        _check_audience(claims, audience)
    if "sub" in claims and not isinstance(claims["sub"], str):
        raise _INVALID_SUBJECT("Subject must be a string")
    if "jti" in claims and not isinstance(claims["jti"], str):
        raise _INVALID_JTI("JWT ID must be a string")


def decode_hmac_jwt(
    token: str | bytes,
    key: str,
    algorithms: Sequence[str],
    required: Sequence[str],
    *,
    audience: str | None = None,
    verify_audience: bool = True,
) -> dict[str, Any]:
    """The claims of ``token`` once its signature under ``key`` (with one of ``algorithms``)
    and its claims hold, the ``required`` ones present and its audience ``audience`` (none
    when None; not looked at without ``verify_audience``); PyJWT's errors otherwise."""
    if not algorithms:
        raise jwt.DecodeError(_NO_ALGORITHMS)
    # Only text and bytes are kept (and hashed); anything else is refused by the reader.
    verified = _recently_verified if isinstance(token, (str, bytes)) else _signed_payload
    claims = decode_json_object(verified(token, key, tuple(algorithms)), "payload")
    # Times are judged at every call: a token whose signature held may have expired since.
    _check_claims(claims, required, audience, verify_audience)
    return claims


def _signed_payload(token: str | bytes, key: str, algorithms: tuple[str, ...]) -> bytes:
    """The payload of ``token`` once its signature under ``key`` holds."""
    compact = parse_compact(token)
    header = compact.header
    if header.get("b64", True) is False:
        raise jwt.DecodeError(_DETACHED_PAYLOAD)
    if "alg" not in header:
        raise jwt.InvalidAlgorithmError("Algorithm not specified")
    name = header["alg"]
    if not name or not isinstance(name, str) or name not in algorithms:
        raise jwt.InvalidAlgorithmError("The specified alg value is not allowed")
    try:
        algorithm = jwt.get_algorithm_by_name(name)
    except NotImplementedError as exc:
        raise jwt.InvalidAlgorithmError("Algorithm not supported") from exc
    if not algorithm.verify(compact.signing_input, _prepared_key(name, key), compact.signature):
        raise jwt.InvalidSignatureError("Signature verification failed")
    return compact.payload


# A pure function of its arguments: a token sent again is verified once while it stays among
# the 1,024 most recent (about 2 KB each); what fails is raised each time and never kept.
_recently_verified = lru_cache(maxsize=1024)(_signed_payload)
