from __future__ import annotations

import json
from typing import Any

from django.contrib.auth import authenticate
from django.http import HttpRequest, JsonResponse

from kavex.core.exceptions import (
    ConfigurationError,
    InvalidTokenError,
    KavexError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
)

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


def me(request: HttpRequest) -> JsonResponse:
    return JsonResponse(_identity(request))


async def me_async(request: HttpRequest) -> JsonResponse:
    return JsonResponse(_identity(request))


def fail(request: HttpRequest, kind: str) -> JsonResponse:
    raise FAILURES[kind]


async def fail_async(request: HttpRequest, kind: str) -> JsonResponse:
    raise FAILURES[kind]


def login(request: HttpRequest) -> JsonResponse:
    """A password login through Kavex's authentication backend."""
    body = json.loads(request.body)
    user = authenticate(
        request,
        username=body["email"],
        password=body["password"],
        organization_id=body["organization_id"],
    )
    if user is None:
        return JsonResponse({"user": None}, status=401)
    return JsonResponse({"user": user.kavex_id})
