"""The access-token hash a DPoP proof carries (``ath``, RFC 9449) and the check that a proof's
``ath`` is that of the token it came with.

Here, in the core, since the request checks answer a proof already passed for another token
by this check alone; the DPoP engine (``kavex.dpop``) builds its own checks on it.
"""

from __future__ import annotations

import base64
import hashlib
import hmac

__all__ = ["access_token_hash", "ath_refusal", "b64url_sha256", "digests_equal"]


def b64url_sha256(data: bytes) -> str:
    """The SHA-256 digest of ``data`` as base64url without padding, 43 characters long."""
    digest = hashlib.sha256(data).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def access_token_hash(access_token: str) -> str | None:
    """The ``ath`` of ``access_token``, hashed as given; None for a token that is not ASCII
    text, which has none (RFC 9449 hashes the token's ASCII bytes)."""
    if not isinstance(access_token, str) or not access_token.isascii():
        return None
    return b64url_sha256(access_token.encode("ascii"))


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
    """Why a proof whose ``ath`` is ``ath`` is no proof for ``access_token``; None when it is,
    or when no token is presented with it."""
    if access_token is None:
        return None
    if ath is None:
        return "ath required when access token is present"
    expected = access_token_hash(access_token)
    if expected is None or not digests_equal(ath, expected):
        return "ath mismatch"
    return None
