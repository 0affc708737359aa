"""JWK thumbprints (RFC 7638) and access-token hashes (`ath`, RFC 9449).

Both are SHA-256 digests written as base64url without padding, 43 characters long.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
from typing import Any

from kavex.core.types.dpop import JWKDict
from kavex.dpop.errors import DPoPValidationError

__all__ = [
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


def _member_names(jwk: JWKDict) -> tuple[str, ...] | None:
    kty = jwk.get("kty")
    return _CANONICAL_MEMBERS.get(kty) if isinstance(kty, str) else None


def compute_jwk_thumbprint(jwk: JWKDict) -> str:
    """The RFC 7638 SHA-256 thumbprint of an EC or RSA key; other members (`d` included)
    do not take part, so a private JWK has the thumbprint of its public half."""
    members = _member_names(jwk)
    if members is None:
        raise DPoPValidationError(f"Unsupported key type: {jwk.get('kty')}")
    raw: dict[str, Any] = dict(jwk)
    canonical = {name: raw[name] for name in members}
    text = json.dumps(canonical, separators=(",", ":"), ensure_ascii=True)
    return _b64url_sha256(text.encode("ascii"))


def thumbprint_members(jwk: JWKDict) -> tuple[str, ...] | None:
    """The values of the thumbprint's members in canonical order (`kty` among them), or
    None unless the key type is supported and each member is present as text."""
    members = _member_names(jwk)
    if members is None:
        return None
    raw: dict[str, Any] = dict(jwk)
    texts = tuple(value for value in map(raw.get, members) if isinstance(value, str))
    return texts if len(texts) == len(members) else None


def compute_access_token_hash(access_token: str) -> str:
    """The `ath` value of a proof that accompanies ``access_token`` (ASCII, hashed as given)."""
    return _b64url_sha256(access_token.encode("ascii"))


def digests_equal(received: str, expected: str) -> bool:
    """Constant-time comparison of two digests in the form above.

    Text outside ASCII cannot be such a digest, and ``hmac.compare_digest`` would raise on
    it, so it simply does not match.
    """
    for value in (received, expected):
        if isinstance(value, str) and not value.isascii():
            return False
    return hmac.compare_digest(received, expected)
