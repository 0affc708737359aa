"""JWK thumbprints (RFC 7638) and access-token hashes (`ath`, RFC 9449).

Both are SHA-256 digests written as base64url without padding, 43 characters long.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
from collections.abc import Mapping

from kavex.core.types.dpop import JWKDict
from kavex.dpop.errors import DPoPValidationError

__all__ = [
    "ath_refusal",
    "compute_access_token_hash",
    "compute_jwk_thumbprint",
    "digests_equal",
    "thumbprint_members",
]

# Required members of the canonical form, in lexicographic order as RFC 7638 asks.
_CANONICAL_MEMBERS: dict[str, tuple[str, ...]] = {
    "EC": ("crv", "kty", "x", "y"),
    "RSA": ("e", "kty", "n"),
}


def _b64url_sha256(data: bytes) -> str:
    digest = hashlib.sha256(data).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _canonical(jwk: object) -> dict[str, str] | str:
    """The members of the canonical form in order, or the text of what keeps ``jwk`` from
    having a thumbprint."""
    if not isinstance(jwk, Mapping):
        return "Invalid JWK: a JWK must be a JSON object"
    kty = jwk.get("kty")
    names = _CANONICAL_MEMBERS.get(kty) if isinstance(kty, str) else None
    if names is None:
        return f"Unsupported key type: {kty}"
    canonical: dict[str, str] = {}
    for name in names:
        value = jwk.get(name)
        if not isinstance(value, str):
            if name not in jwk:
                return f"Invalid JWK: required member '{name}' is missing"
            return f"Invalid JWK: member '{name}' must be a string"
        canonical[name] = value
    return canonical


def compute_jwk_thumbprint(jwk: JWKDict) -> str:
    """The RFC 7638 SHA-256 thumbprint of an EC or RSA key; other members (`d` included)
    do not take part, so a private JWK has the thumbprint of its public half.

    A key of another type, or one whose required members are not all present as text, has
    no thumbprint: ``DPoPValidationError``.
    """
    canonical = _canonical(jwk)
    if isinstance(canonical, str):
        raise DPoPValidationError(canonical)
    text = json.dumps(canonical, separators=(",", ":"), ensure_ascii=True)
    return _b64url_sha256(text.encode("ascii"))


def thumbprint_members(jwk: JWKDict) -> tuple[str, ...] | None:
    """The values of the thumbprint's members in canonical order (`kty` among them), or
    None when ``jwk`` has no thumbprint."""
    canonical = _canonical(jwk)
    return None if isinstance(canonical, str) else tuple(canonical.values())


def compute_access_token_hash(access_token: str) -> str:
    """The `ath` value of a proof that accompanies ``access_token``, hashed as given.

    RFC 9449 hashes the token's ASCII bytes, so a token that is not ASCII text has no `ath`:
    ``DPoPValidationError``.
    """
    if not isinstance(access_token, str) or not access_token.isascii():
        raise DPoPValidationError("Access token must be ASCII text to compute its ath")
    return _b64url_sha256(access_token.encode("ascii"))


def digests_equal(received: str, expected: str) -> bool:
    """Constant-time comparison of two digests in the form above.

    A value that is not ASCII text cannot be such a digest, and ``hmac.compare_digest`` would
    raise on it, so it simply does not match.
    """
    for value in (received, expected):
        if not isinstance(value, str) or not value.isascii():
            return False
    return hmac.compare_digest(received, expected)


def ath_refusal(ath: str | None, access_token: str | None) -> str | None:
    """Why a proof whose `ath` is ``ath`` is no proof for ``access_token``; None when it is,
    or when no token is presented with it."""
    if access_token is None:
        return None
    if ath is None:
        return "ath required when access token is present"
    # A token outside ASCII has no ath (RFC 9449 hashes its ASCII bytes): no proof matches it.
    expected = compute_access_token_hash(access_token) if access_token.isascii() else None
    if expected is None or not digests_equal(ath, expected):
        return "ath mismatch"
    return None
