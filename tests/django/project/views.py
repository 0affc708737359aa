from __future__ import annotations

from typing import Any

from django.http import HttpRequest, JsonResponse

from kavex.core.exceptions import (
    ConfigurationError,
    InvalidTokenError,
    KavexError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
)
from kavex.django.utils import extract_api_key_from_request, extract_token_from_request

FAILURES: dict[str, KavexError] = {
    "invalid-token": InvalidTokenError(),
    "permission": PermissionDeniedError(permission="reports:read"),
    "rate-limit": RateLimitExceededError(wait_seconds=30),
    "configuration": ConfigurationError("KAVEX_SECRET_KEY is unset on db-7.internal"),
    "outage": ProviderUnavailableError("Keycloak at 10.0.0.3 refused the connection"),
}


def _identity(request: HttpRequest) -> dict[str, Any]:
    user = getattr(request, "kavex_user", None)
    identity = getattr(request, "kavex_api_key_identity", None)
    return {
        "user": None if user is None else user.id,
        "organization": getattr(request, "kavex_organization_id", None),
        "api_key": None if identity is None else identity.api_key_id,
    }


def extracted(request: HttpRequest) -> JsonResponse:
    """What the public header helpers read of the request, as application code calls them."""
    return JsonResponse(
        {
            "token": extract_token_from_request(request),
            "api_key": extract_api_key_from_request(request),
        }
    )


def me(request: HttpRequest) -> JsonResponse:
    return JsonResponse(_identity(request))


async def me_async(request: HttpRequest) -> JsonResponse:
    return JsonResponse(_identity(request))


def fail(request: HttpRequest, kind: str) -> JsonResponse:
    raise FAILURES[kind]


async def fail_async(request: HttpRequest, kind: str) -> JsonResponse:
    raise FAILURES[kind]
