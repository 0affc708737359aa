"""Views guarded by the decorators, served by a real ASGI or WSGI server on loopback, with the
Kavex middlewares and without them: the decorators check the request themselves when no
middleware did, once per request either way."""

from __future__ import annotations

from collections import Counter
from collections.abc import Iterator
from typing import Any

import httpx
import pytest
from django.test import override_settings

from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.guarded import count_calls
from tests.django.project.settings import SETTINGS
from tests.support.asgi_server import serve
from tests.support.memory_providers import MemoryDPoPProvider
from tests.support.wsgi_server import serve_wsgi

# The error mapping only: no middleware checks a credential.
WITHOUT_KAVEX = ["kavex.django.exceptions.KavexExceptionMiddleware"]
USER_VIEWS = ["/reports/", "/reports-async/", "/reports-twice-guarded/"]
KEY_VIEWS = ["/keys/reports/", "/keys/reports-async/"]


@pytest.fixture(params=["uvicorn", "wsgi"])
def server(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture(params=["without-middleware", "with-middleware"])
def base_url(server: str, request: pytest.FixtureRequest) -> Iterator[str]:
    """The test project under ``server``, with or without the Kavex middlewares."""
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    middleware = WITHOUT_KAVEX if request.param == "without-middleware" else SETTINGS["MIDDLEWARE"]
    with override_settings(MIDDLEWARE=middleware):
        if server == "uvicorn":
            with serve(ASGIHandler()) as url:
                yield url
        else:
            with serve_wsgi(WSGIHandler()) as url:
                yield url


@pytest.fixture
def session_checks(memory: MemoryStack, monkeypatch: pytest.MonkeyPatch) -> Counter[str]:
    counts: Counter[str] = Counter()
    count_calls(monkeypatch, memory.gateway, "validate_session", counts)
    count_calls(monkeypatch, memory.api_keys, "validate_api_key", counts)
    return counts


def signed_in(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": "org-1"}


def get(base_url: str, path: str, **headers: str) -> httpx.Response:
    return httpx.get(base_url + path, headers=headers, timeout=30)


@pytest.mark.parametrize("path", USER_VIEWS)
def test_a_user_guard_checks_the_token_once(
    memory: MemoryStack, base_url: str, session_checks: Counter[str], path: str
) -> None:
    user, token = memory.user_with_token(permissions=("reports:read",))
    admitted = get(base_url, path, **signed_in(token))
    assert (admitted.status_code, admitted.json()) == (200, {"user": user.id, "agent": None})
    assert session_checks == {"validate_session": 1}
    other, other_token = memory.user_with_token()
    refused = get(base_url, path, **signed_in(other_token))
    assert (refused.status_code, refused.json()["error"]) == (403, "permission_denied")
    assert memory.denials() == [(other.id, "reports:read", "org-1")]
    for headers in ({}, {"Authorization": "Bearer not-a-token"}):
        unknown = get(base_url, path, **headers)
        assert (unknown.status_code, unknown.json()["error"]) == (401, "authentication_required")


@pytest.mark.parametrize("path", KEY_VIEWS)
def test_an_api_key_guard_checks_the_key_once(
    memory: MemoryStack, base_url: str, session_checks: Counter[str], path: str
) -> None:
    def key(*scopes: str) -> str:
        created = memory.api_keys.create_api_key("k", organization_id="org-1", scopes=list(scopes))
        return str(run_sync(created)[1])

    admitted = get(base_url, path, **{"X-API-Key": key("reports:*")})
    assert admitted.status_code == 200
    assert session_checks == {"validate_api_key": 1}
    assert get(base_url, path, **{"X-API-Key": key("users:read")}).status_code == 403
    foreign = {"X-API-Key": key("reports:*"), "X-Organization-ID": "org-2"}
    refused: Any = get(base_url, path, **foreign)
    assert (refused.status_code, refused.json()["message"]) == (
        403,
        "API key is not valid for organization 'org-2'",
    )
    assert get(base_url, path).status_code == 401


@pytest.mark.parametrize("proof", [{}, {"DPoP": ""}], ids=["no proof", "an empty proof"])
def test_a_token_under_the_dpop_scheme_without_a_proof_is_told_to_send_one(
    memory: MemoryStack, base_url: str, proof: dict[str, str]
) -> None:
    from kavex.core.gateway import IAMGateway
    from kavex.django.conf import set_iam_gateway

    gateway = IAMGateway.from_fullstack_provider(
        memory.provider, dpop_provider=MemoryDPoPProvider()
    )
    set_iam_gateway(gateway)
    _, token = memory.user_with_token(permissions=("reports:read",))
    for path in USER_VIEWS:
        refused = get(
            base_url, path, **{**signed_in(token), "Authorization": f"DPoP {token}"}, **proof
        )
        assert (refused.status_code, refused.headers["WWW-Authenticate"]) == (
            401,
            'DPoP realm="api", error="invalid_dpop_proof"',
        ), path
        assert refused.json()["message"] == "DPoP proof header required with DPoP scheme"
