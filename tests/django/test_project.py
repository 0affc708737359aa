"""The test project end to end over in-memory providers: WSGI-style and ASGI requests."""

from __future__ import annotations

from typing import Any

import pytest
from django.test import AsyncClient, Client

from tests.django.conftest import MemoryStack


def auth(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "org-1"}


@pytest.fixture
def signed_in(memory: MemoryStack) -> tuple[Any, dict[str, str]]:
    user, token = memory.user_with_token(email="ada@example.com")
    return user, auth(token)


FAILURES = [
    (
        "invalid-token",
        401,
        {"error": "invalid_token", "message": "Invalid token"},
    ),
    (
        "permission",
        403,
        {
            "error": "permission_denied",
            "message": "Permission denied",
            "details": {"permission": "reports:read"},
        },
    ),
    (
        "rate-limit",
        429,
        {
            "error": "rate_limit_exceeded",
            "message": "Rate limit exceeded. Please try again later.",
            "details": {"wait_seconds": 30},
        },
    ),
    ("configuration", 500, {"error": "configuration_error", "message": "Internal server error"}),
    (
        "outage",
        503,
        {"error": "provider_unavailable", "message": "Service temporarily unavailable"},
    ),
]


@pytest.mark.parametrize("path", ["/me/", "/me-async/"])
def test_a_signed_in_request_reaches_the_view_with_its_user(
    signed_in: tuple[Any, dict[str, str]], path: str
) -> None:
    user, headers = signed_in
    response = Client().get(path, headers=headers)
    assert response.status_code == 200
    assert response.json() == {"user": user.id, "organization": "org-1", "api_key": None}


@pytest.mark.parametrize(
    ("path", "status"),
    [("/me/", 401), ("/me-async/", 401), ("/public/me/", 200), ("/health/live", 200)],
)
def test_anonymous_requests_pass_only_on_exempt_paths(path: str, status: int) -> None:
    response = Client().get(path, headers={"Authorization": "Bearer invalid"})
    assert response.status_code == status
    if status == 401:
        assert response.json() == {
            "error": "authentication_required",
            "message": "Authentication required",
        }
        assert response["WWW-Authenticate"] == 'Bearer realm="api"'


@pytest.mark.parametrize(("kind", "status", "body"), FAILURES)
def test_view_errors_map_to_json_answers(
    signed_in: tuple[Any, dict[str, str]], kind: str, status: int, body: dict[str, Any]
) -> None:
    response = Client().get(f"/fail/{kind}/", headers=signed_in[1])
    assert (response.status_code, response.json()) == (status, body)


@pytest.mark.parametrize("path", ["/me/", "/me-async/"])
async def test_under_asgi_the_middleware_authenticates_on_the_loop(
    memory: MemoryStack, path: str
) -> None:
    import asyncio

    user, token = await asyncio.to_thread(memory.user_with_token)
    response = await AsyncClient().get(path, headers=auth(token))
    assert response.status_code == 200
    assert response.json()["user"] == user.id
    anonymous = await AsyncClient().get(path)
    assert anonymous.status_code == 401
    assert (await AsyncClient().get("/public/me/")).json()["user"] is None


@pytest.mark.parametrize(("kind", "status", "body"), FAILURES)
async def test_under_asgi_async_view_errors_map_to_json_answers(
    memory: MemoryStack, kind: str, status: int, body: dict[str, Any]
) -> None:
    import asyncio

    _, token = await asyncio.to_thread(memory.user_with_token)
    response = await AsyncClient().get(f"/fail-async/{kind}/", headers=auth(token))
    assert (response.status_code, response.json()) == (status, body)
