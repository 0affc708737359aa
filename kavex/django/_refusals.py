"""Why a middleware admitted none of a request's credential, kept on the request for the guards.

The middlewares never refuse a request. When a credential is not admitted for a reason its
caller must hear (the provider could not be reached, the credential's organisation is
inactive, a delegation's chain belongs to another organisation) the check keeps that refusal
on the request, by the kind of credential; a guard that then finds no identity of that kind
answers with it instead of its own "credential required". A guard answers about its own kind
of credential only: an outage met checking another leaves a request without this one
"credential required" (one checked against the provider that was away meets the outage too).
"""

from __future__ import annotations

from enum import Enum
from typing import TYPE_CHECKING, Any

from kavex.core.challenges import DPoPAuthenticationError
from kavex.core.exceptions import KavexError, OrganizationInactiveError, ProviderUnavailableError
from kavex.core.types.result import ErrorCode
from kavex.django.exceptions import convert_to_drf_exception, kavex_exception_to_json_response

if TYPE_CHECKING:
    from django.http import HttpResponse

    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.result import Error

__all__ = [
    "TOLD_REFUSALS",
    "Credential",
    "is_proven_api_key",
    "proven_api_key",
    "raise_recorded_refusal",
    "record_refusal",
    "recorded_refusal",
    "refusal_of",
    "refusal_response",
]

_ATTRIBUTE = "_kavex_refusals"
_PROVEN_KEY = "_kavex_proven_api_key"

TOLD_REFUSALS = (ProviderUnavailableError, OrganizationInactiveError)
"""The refusals a credential check raises whose reason reaches the caller."""


class Credential(str, Enum):
    """The kind of credential a middleware checks and a guard needs."""

    USER = "user"
    API_KEY = "api_key"
    DELEGATION = "delegation"


def _refusals(request: Any) -> dict[Credential, KavexError]:
    # The REST framework's request keeps the Django request it wraps as ``_request``.
    http_request = getattr(request, "_request", request)
    refusals: dict[Credential, KavexError] | None = getattr(http_request, _ATTRIBUTE, None)
    if refusals is None:
        refusals = {}
        setattr(http_request, _ATTRIBUTE, refusals)
    return refusals


def record_refusal(request: Any, credential: Credential, refusal: KavexError | None) -> None:
    """Keep why the request's ``credential`` was not admitted; None forgets it."""
    if refusal is None:
        _refusals(request).pop(credential, None)
    else:
        _refusals(request)[credential] = refusal


def recorded_refusal(request: Any, credential: Credential) -> KavexError | None:
    """Why the request's ``credential`` was not admitted; None when nothing was recorded. An
    outage met checking another of its credentials says nothing of this one: a guard that
    finds none of its own answers that it needs one, as FastAPI's do."""
    return _refusals(request).get(credential)


def refusal_of(error: Error) -> KavexError | None:
    """The told refusal a gateway result's error stands for: an outage, an inactive
    organisation, or a DPoP refusal the check made of it (its challenge tells the client what
    to sign again with); None for the others, which a guard answers with its own words."""
    if isinstance(error.cause, DPoPAuthenticationError):
        return error.cause
    if error.code is ErrorCode.PROVIDER_UNAVAILABLE:
        if isinstance(error.cause, ProviderUnavailableError):
            return error.cause
        return ProviderUnavailableError(error.message, provider=error.details.get("provider"))
    if error.code != ErrorCode.ORGANIZATION_INACTIVE:
        return None
    if isinstance(error.cause, OrganizationInactiveError):
        return error.cause
    return OrganizationInactiveError(error.message)


def refusal_response(
    request: Any, credential: Credential, refused: HttpResponse | None
) -> HttpResponse | None:
    """A guard's answer, its 401 for a missing ``credential`` replaced by the recorded refusal
    when there is one (503 for an outage, 401 saying the organisation is inactive, 403 for a
    chain of another organisation, 401 with the DPoP challenge for a refused proof or bound
    token); another 401 keeps the guard's own challenge."""
    if refused is None or refused.status_code != 401:
        return refused
    refusal = recorded_refusal(request, credential)
    if refusal is None:
        return refused
    response = kavex_exception_to_json_response(refusal, request)
    # A DPoP refusal keeps its own challenge, which tells the client what to sign again with.
    own = isinstance(refusal, DPoPAuthenticationError)
    if response.status_code == 401 and refused.has_header("WWW-Authenticate") and not own:
        response["WWW-Authenticate"] = refused["WWW-Authenticate"]
    return response


def raise_recorded_refusal(request: Any, credential: Credential) -> None:
    """For REST framework classes that find no identity of ``credential``: the recorded
    refusal, as the framework's exception."""
    refusal = recorded_refusal(request, credential)
    if refusal is not None:
        raise convert_to_drf_exception(refusal)


def proven_api_key(request: Any, identity: ApiKeyIdentity) -> ApiKeyIdentity:
    """``identity``, kept on ``request`` as the key whose proof of possession passed for it."""
    setattr(getattr(request, "_request", request), _PROVEN_KEY, identity)
    return identity


def is_proven_api_key(request: Any, identity: ApiKeyIdentity) -> bool:
    """Whether ``identity`` is the key whose proof passed for ``request``: a key bound to a
    client key serves a guard only then."""
    return getattr(getattr(request, "_request", request), _PROVEN_KEY, None) is identity
