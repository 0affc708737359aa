"""How long a credential handed on to an identity service may be.

A token or DPoP proof longer than any an identity service issues is refused before it is
sent: the service would refuse the request itself as too large (413, 414 or 431), an answer
that says nothing about Kavex's own client, and a caller that can hand any text to
``validate_session`` should not make Kavex send megabytes on its behalf.
"""

from __future__ import annotations

__all__ = ["MAX_PROOF_LENGTH", "MAX_TOKEN_LENGTH", "REQUEST_TOO_LARGE", "credential_too_long"]

# Access tokens travel in an Authorization header, and Keycloak takes headers of up to 64 KiB;
# it writes every role of a user into the token, so 200 roles already make one of 27 KB.
MAX_TOKEN_LENGTH = 64 * 1024
# A proof is one small JWS carrying a public key: an RSA 4096 key's proof is under 3 KiB.
MAX_PROOF_LENGTH = 8 * 1024
# The statuses by which a server refuses a request as too large (its body, URL or headers):
# a refusal of what the caller handed on, never of Kavex's credentials.
REQUEST_TOO_LARGE = frozenset({413, 414, 431})


def credential_too_long(value: str, limit: int = MAX_TOKEN_LENGTH) -> bool:
    """Whether ``value`` is longer than any token (or, with ``MAX_PROOF_LENGTH``, any proof)
    an identity service issues."""
    return len(value) > limit
