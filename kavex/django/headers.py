"""The request headers the Django integration reads its credentials and organisation from.

Header names come from the ``KAVEX`` settings; the credential headers are read as the core
reads them for every web integration: one value each (a header the request carries more than
once reaches Django as one value joined by commas), and the ``Authorization`` value split into
its scheme and token.

The guards read through ``read_token``, ``read_dpop_credentials`` and ``read_api_key``, which
refuse a header of more than one value with ``AuthenticationError`` saying so. The public
``extract_*`` helpers, which application code calls on any request, answer None for it instead,
as for any other value that holds no credential.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, TypeVar

from kavex.core.authorization_header import (
    DELEGATION_TOKEN_HEADER,
    one_header_value,
    scheme_and_credentials,
)
from kavex.core.challenges import ERR_DPOP_HEADER_REQUIRED, DPoPAuthenticationError
from kavex.core.exceptions import AuthenticationError

if TYPE_CHECKING:
    from django.http import HttpRequest

__all__ = [
    "extract_api_key_from_request",
    "extract_dpop_credentials_from_request",
    "extract_organization_id_from_request",
    "extract_token_from_request",
    "read_dpop_proof",
]

T = TypeVar("T")

_DPOP_SCHEME = "dpop"
_DPOP_PROOF_HEADER = "DPoP"


def _meta_key(header_name: str) -> str:
    return "HTTP_" + header_name.upper().replace("-", "_")


def _credential_header(
    request: HttpRequest,
    header_name: str,
    refusal: Callable[[str], AuthenticationError] | None = None,
) -> str | None:
    """The one value of a credential header; None when it is absent (or no text). A header of
    more than one value is refused as ``one_header_value`` refuses it (with ``refusal``)."""
    value = request.META.get(_meta_key(header_name))
    return one_header_value(header_name, [value] if isinstance(value, str) else [], refusal)


def _authorization(request: HttpRequest) -> tuple[str, str] | None:
    """The scheme word (in lower case) and the token of the token header, when it holds
    exactly those two."""
    from kavex.django.conf import get_settings

    return scheme_and_credentials(_credential_header(request, get_settings().TOKEN_HEADER))


def _none_when_refused(read: Callable[[HttpRequest], T | None], request: HttpRequest) -> T | None:
    try:
        return read(request)
    except AuthenticationError:
        return None


def read_token(request: HttpRequest) -> str | None:
    """The token under the configured scheme word (any case), or None; a token header of more
    than one value is refused with ``AuthenticationError``."""
    from kavex.django.conf import get_settings

    found = _authorization(request)
    if found is None or found[0] != get_settings().TOKEN_TYPE.lower():
        return None
    return found[1]


def read_dpop_credentials(request: HttpRequest) -> tuple[str, str] | None:
    """The access token under the DPoP scheme and the request's ``DPoP`` proof, or None
    without such a token; a request that carries two proofs is refused (RFC 9449, 4.3), as is
    a token header of more than one value, with ``AuthenticationError``, and a token under the
    DPoP scheme without a proof (absent or blank) with the DPoP refusal that says to send
    one."""
    found = _authorization(request)
    if found is None or found[0] != _DPOP_SCHEME:
        return None
    proof = _credential_header(request, _DPOP_PROOF_HEADER, DPoPAuthenticationError)
    if proof is None or not proof.strip():
        raise DPoPAuthenticationError(ERR_DPOP_HEADER_REQUIRED)
    return found[1], proof


def read_dpop_proof(request: HttpRequest) -> str | None:
    """The request's ``DPoP`` proof, or None when it is absent or blank; a request that carries
    two proofs is refused (RFC 9449, 4.3) with the DPoP refusal."""
    proof = _credential_header(request, _DPOP_PROOF_HEADER, DPoPAuthenticationError)
    if proof is None or not proof.strip():
        return None
    return proof


def extract_organization_id_from_request(request: HttpRequest) -> str | None:
    """The organisation header's value as sent (empty and blank values included), or None."""
    from kavex.django.conf import get_settings

    value = request.META.get(_meta_key(get_settings().ORGANIZATION_ID_HEADER))
    return value if isinstance(value, str) else None


def read_api_key(request: HttpRequest) -> str | None:
    """The API key header's value as sent, or None when it is absent, empty or blank; a header
    of more than one value is refused with ``AuthenticationError``."""
    from kavex.django.conf import get_settings

    value = _credential_header(request, get_settings().API_KEY_HEADER)
    if value is None or not value.strip():
        return None
    return value


def extract_token_from_request(request: HttpRequest) -> str | None:
    """The token under the configured scheme word (any case), or None (for a token header of
    more than one value too)."""
    return _none_when_refused(read_token, request)


def extract_dpop_credentials_from_request(request: HttpRequest) -> tuple[str, str] | None:
    """The access token under the DPoP scheme and the request's ``DPoP`` proof, or None when
    either is missing or a header holds more than one value."""
    return _none_when_refused(read_dpop_credentials, request)


def extract_api_key_from_request(request: HttpRequest) -> str | None:
    """The API key header's value as sent, or None when it is absent, empty, blank or of more
    than one value."""
    return _none_when_refused(read_api_key, request)


def delegation_token_from_request(request: HttpRequest) -> str | None:
    """The ``X-Delegation-Token`` header's value, or None when it is absent or empty."""
    return _credential_header(request, DELEGATION_TOKEN_HEADER) or None
