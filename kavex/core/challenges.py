"""What a 401 tells a client it can act on: the ``WWW-Authenticate`` challenge of the scheme
it must use (RFC 6750, RFC 9449) and, for a proof refused for its nonce, the nonce to sign
the next proof with.

A credential refused on the DPoP scheme is answered with a DPoP challenge whose error is
``use_dpop_nonce`` (a fresh ``DPoP-Nonce`` beside it), ``invalid_dpop_proof`` or
``invalid_token``, so that a client following RFC 9449 signs again with the server's nonce;
an API key's refusal names the API key scheme, never Bearer's. Both web integrations raise
these exceptions and answer them through ``challenge_headers``.
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from kavex.core.dpop_nonces import refusal_nonce
from kavex.core.exceptions import AuthenticationError
from kavex.core.refusal_reasons import public_reason
from kavex.core.types.result import Error, ErrorCode

if TYPE_CHECKING:
    from kavex.core.protocols.dpop import DPoPProvider

__all__ = [
    "API_KEY_SCHEME",
    "BEARER_SCHEME",
    "DEFAULT_REALM",
    "DPOP_SCHEME",
    "ERR_DPOP_HEADER_REQUIRED",
    "INVALID_DPOP_PROOF",
    "INVALID_TOKEN",
    "USE_DPOP_NONCE",
    "ApiKeyAuthenticationError",
    "DPoPAuthenticationError",
    "challenge",
    "challenge_headers",
    "checked_realm",
    "quoted_string",
    "refusal_for",
]

BEARER_SCHEME = "Bearer"
DEFAULT_REALM = "api"
"""The realm every challenge of both web integrations names unless their setting says
another (FastAPI's ``add_exception_handlers(realm=...)``, Django's ``KAVEX['CHALLENGE_REALM']``);
set to None, a challenge names none."""
DPOP_SCHEME = "DPoP"
API_KEY_SCHEME = "APIKey"
"""The scheme an API key's refusal names, as the REST framework's key authentication does."""

ERR_DPOP_HEADER_REQUIRED = "DPoP proof header required with DPoP scheme"
"""Why a token under the DPoP scheme is refused when the request carries no proof."""

USE_DPOP_NONCE = "use_dpop_nonce"
INVALID_DPOP_PROOF = "invalid_dpop_proof"
INVALID_TOKEN = "invalid_token"

# The RFC 9449 error of each refusal that concerns a proof or a key-bound token.
_DPOP_ERRORS = {
    ErrorCode.DPOP_NONCE_REQUIRED: USE_DPOP_NONCE,
    ErrorCode.INVALID_DPOP_PROOF: INVALID_DPOP_PROOF,
    ErrorCode.DPOP_KEY_MISMATCH: INVALID_DPOP_PROOF,
    # A key-bound token presented without its proof (under Bearer, say).
    ErrorCode.DPOP_REQUIRED: INVALID_TOKEN,
}
_CHALLENGE_ERRORS = frozenset({USE_DPOP_NONCE, INVALID_DPOP_PROOF, INVALID_TOKEN})


class DPoPAuthenticationError(AuthenticationError):
    """A credential refused on the DPoP scheme. ``error_code`` is the challenge's RFC 9449
    error; ``nonce``, for ``use_dpop_nonce``, the server nonce of the ``DPoP-Nonce`` header."""

    def __init__(
        self,
        message: str,
        error_code: str = INVALID_DPOP_PROOF,
        nonce: str | None = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(message, error_code=error_code, **kwargs)
        self.nonce = nonce


class ApiKeyAuthenticationError(AuthenticationError):
    """An API key missing or refused: its challenge names the API key scheme."""

    def __init__(self, message: str = "Invalid API key", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "invalid_api_key")
        super().__init__(message, **kwargs)


async def refusal_for(
    error: Error,
    fallback: str,
    log: logging.Logger,
    dpop_provider: DPoPProvider | None,
    *,
    on_dpop_scheme: bool = False,
    kind: type[AuthenticationError] = AuthenticationError,
) -> AuthenticationError:
    """The exception that answers ``error``: its public reason (else ``fallback``) as a DPoP
    refusal when it concerns a proof or a bound token, or when the credential came under the
    DPoP scheme (then a refused session is ``invalid_token``); else as ``kind``. A nonce
    refusal carries a fresh nonce from ``dpop_provider``; one it cannot give is raised as its
    outage (``ProviderUnavailableError``)."""
    reason = public_reason(error, log) or fallback
    if not (on_dpop_scheme or error.code in _DPOP_ERRORS):
        return kind(reason)
    code = _DPOP_ERRORS.get(error.code, INVALID_TOKEN)
    nonce = None
    if code == USE_DPOP_NONCE and dpop_provider is not None:
        # No nonce to send is an outage: a refusal without one leaves the client stuck.
        nonce = await refusal_nonce(dpop_provider)
    return DPoPAuthenticationError(reason, error_code=code, nonce=nonce)


def challenge_headers(refusal: AuthenticationError, realm: str | None = None) -> dict[str, str]:
    """The headers of the 401 that answers ``refusal``: the challenge of its scheme (DPoP,
    the API key's, else Bearer), with ``realm`` where given, and ``DPoP-Nonce`` with the
    nonce a DPoP refusal carries."""
    if isinstance(refusal, DPoPAuthenticationError):
        error = refusal.error_code if refusal.error_code in _CHALLENGE_ERRORS else INVALID_TOKEN
        headers = {"WWW-Authenticate": challenge(DPOP_SCHEME, realm, error)}
        if refusal.nonce:
            headers["DPoP-Nonce"] = refusal.nonce
        return headers
    if isinstance(refusal, ApiKeyAuthenticationError):
        return {"WWW-Authenticate": challenge(API_KEY_SCHEME, realm)}
    return {"WWW-Authenticate": challenge(BEARER_SCHEME, realm)}


def challenge(scheme: str, realm: str | None = None, error: str | None = None) -> str:
    """One ``WWW-Authenticate`` challenge: the scheme, then its realm and error if given,
    each a quoted-string (RFC 9110 section 5.6.4)."""
    given = [
        f"{name}={quoted_string(value)}"
        for name, value in (("realm", realm), ("error", error))
        if value
    ]
    return f"{scheme} {', '.join(given)}" if given else scheme


def quoted_string(value: str) -> str:
    """``value`` as an RFC 9110 quoted-string: in double quotes, each double quote and
    backslash escaped with a backslash. A control character (tab aside) has no place in one: ``ValueError``."""
    if any((ord(c) < 0x20 and c != "\t") or ord(c) == 0x7F for c in value):
        raise ValueError("A challenge parameter may not hold control characters")
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    return f'"{escaped}"'


def checked_realm(value: object) -> str | None:
    """A realm setting as a challenge names it: text a quoted-string can hold, or None (or
    empty) for none; anything else raises ``ValueError`` saying why."""
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise ValueError(f"a realm must be text or None, got {type(value).__name__}")
    quoted_string(value)  # refuses control characters now, not at the first refusal
    return value
