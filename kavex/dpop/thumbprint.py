"""JWK thumbprints (RFC 7638) and access-token hashes (`ath`, RFC 9449).

Both are SHA-256 digests written as base64url without padding, 43 characters long. The
``ath`` check and the digests' comparison are made in ``kavex.core.access_token_hash``, which
the request checks of the core use too; this module keeps their published names.
"""

from __future__ import annotations

import json
from collections.abc import Mapping

from kavex.core.access_token_hash import access_token_hash, ath_refusal, digests_equal
from kavex.core.access_token_hash import b64url_sha256 as _b64url_sha256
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
    found = access_token_hash(access_token)
    if found is None:
        raise DPoPValidationError("Access token must be ASCII text to compute its ath")
    return found
