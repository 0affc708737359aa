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
from kavex.django.utils import (
    extract_api_key_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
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


def extracted(request: HttpRequest) -> JsonResponse:
    """What the public header helpers read of the request, as application code calls them."""
    return JsonResponse(
        {
            "token": extract_token_from_request(request),
            "api_key": extract_api_key_from_request(request),
        }
    )


def django_user_seen(user: Any) -> dict[str, Any]:
    if user is None or not user.is_authenticated:
        return {"django_user": None}
    return {
        "django_user": user.pk,
        "superuser": user.is_superuser,
        "first_name": user.first_name,
    }


def token_login(request: HttpRequest) -> JsonResponse:
    """Signs the bearer of the request's token in through the authentication backends, into
    a session."""
    from django.contrib.auth import authenticate, login

    user = authenticate(
        request,
        token=extract_token_from_request(request),
        organization_id=extract_organization_id_from_request(request),
    )
    if user is None:
        return JsonResponse(django_user_seen(user), status=401)
    login(request, user)
    return JsonResponse(django_user_seen(user))


def session_user(request: HttpRequest) -> JsonResponse:
    """The request's user as Django's authentication middleware finds it."""
    return JsonResponse(django_user_seen(request.user))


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
