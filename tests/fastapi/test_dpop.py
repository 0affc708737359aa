"""DPoP dependencies: real proofs over real HTTP, and the small cases through the test client."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.dpop import DPoPConfig
from kavex.fastapi import (
    get_api_key_identity_with_dpop,
    get_current_user,
    get_current_user_with_dpop,
    set_iam_gateway,
)
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.dpop.standalone import StandaloneDPoPProvider
from tests.fastapi.helpers import ORG, Stack, run, user
from tests.fastapi.routes import build_app
from tests.support.asgi_server import serve
from tests.support.credential_headers import REPEATED_CASES, Case, assert_answer, send

# Over real HTTP, with the standalone DPoP provider and proofs made by the library's client

served = build_app()


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with serve(served) as url:
        yield url


@pytest.fixture
def real(base_url: str) -> Iterator[tuple[Stack, IAMGateway, httpx.Client]]:
    stack = Stack()
    stack.dpop = StandaloneDPoPProvider()  # type: ignore[assignment]
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)
    served.state.iam_gateway = gateway
    served.state.default_organization_id = ORG
    with httpx.Client(base_url=base_url) as client:
        yield stack, gateway, client
    served.state.iam_gateway = None
    reset_global_state()


def _proof(stack: Stack, key: DPoPClient, url: str, token: str, method: str = "GET") -> str:
    # The provider requires server nonces; the application hands them out.
    nonce = run(stack.dpop.generate_nonce())
    return key.create_proof(method, url, access_token=token, nonce=nonce)


@pytest.mark.parametrize("path", ["/dpop/user", "/user", "/state/user"])
def test_bound_session_over_http(real: tuple[Stack, IAMGateway, httpx.Client], path: str) -> None:
    stack, _, client = real
    key = DPoPClient()
    alice = user()
    token = stack.token(alice, jkt=key.jwk_thumbprint)
    url = f"{client.base_url}{path}?organization_id={ORG}"
    headers = {"Authorization": f"DPoP {token}", "DPoP": _proof(stack, key, url, token)}
    assert client.get(url, headers=headers).json() == {"value": {"id": alice.id}}
    replayed = client.get(url, headers=headers)
    assert (replayed.status_code, replayed.headers["WWW-Authenticate"]) == (401, "Bearer")
    for refused in (
        _proof(stack, key, url, token, method="POST"),
        _proof(stack, key, url.replace(path, "/elsewhere"), token),
        _proof(stack, DPoPClient(), url, token),
        key.create_proof("GET", url, access_token=token),  # no nonce
    ):
        response = client.get(url, headers={**headers, "DPoP": refused})
        assert response.status_code == 401, response.text
    # The same token under Bearer is refused: it is bound to a key.
    bearer = client.get(url, headers={"Authorization": f"Bearer {token}"})
    assert bearer.status_code == 401
    assert bearer.json()["detail"].startswith("Access token is bound to a DPoP key")


def test_bound_api_key_over_http(real: tuple[Stack, IAMGateway, httpx.Client]) -> None:
    stack, _, client = real
    holder = DPoPClient()
    key = stack.api_key(ApiKeyTier.ORGANIZATION, ["docs:read"], bound_jkt=holder.jwk_thumbprint)
    url = f"{client.base_url}/dpop/key"
    proof = _proof(stack, holder, url, key)
    assert client.get(url, headers={"X-API-Key": key, "DPoP": proof}).status_code == 200
    without = client.get(url, headers={"X-API-Key": key})
    assert without.json() == {"detail": "DPoP proof required for this API key"}
    # The plain API key dependencies carry no proof, so they never admit this key.
    for path in ("/key/identity", "/key/scope", "/key/flexible"):
        assert client.get(path, headers={"X-API-Key": key, "DPoP": proof}).status_code == 401


@pytest.mark.parametrize("path", ["/dpop/user", "/user", "/state/user", "/dpop/key"])
@pytest.mark.parametrize("case", REPEATED_CASES, ids=str)
def test_a_request_carries_one_dpop_proof(
    real: tuple[Stack, IAMGateway, httpx.Client], path: str, case: Case
) -> None:
    stack, _, client = real
    holder = DPoPClient()
    url = f"{client.base_url}{path}?organization_id={ORG}"
    if path == "/dpop/key":
        key = stack.api_key(ApiKeyTier.ORGANIZATION, ["docs:read"], bound_jkt=holder.jwk_thumbprint)
        credential, proven = (b"X-API-Key", key.encode()), key
    else:
        token = stack.token(user(), jkt=holder.jwk_thumbprint)
        credential, proven = (b"Authorization", f"DPoP {token}".encode()), token
    proof = _proof(stack, holder, url, proven).encode()
    response = send(client, url, case.lines(b"DPoP", proof), credential)
    assert_answer(response, case)


# Small cases


def _echo(app: FastAPI, dependency: Any, path: str = "/me") -> None:
    @app.get(path)
    async def route(found: Any = Depends(dependency)) -> dict[str, Any]:
        return {"found": getattr(found, "id", None) or getattr(found, "api_key_id", None)}


@pytest.mark.parametrize(
    ("authorization", "dpop", "detail"),
    [
        ("Basic abc", None, "Missing or invalid authorization header"),
        ("DPoP", None, "Missing or invalid authorization header"),
        ("DPoP a b", None, "Missing or invalid authorization header"),
        ("", None, "Missing or invalid authorization header"),
        ("DPoP abc", None, "DPoP proof header required with DPoP scheme"),
        ("dpop abc", "", "Invalid DPoP proof"),
    ],
)
def test_user_refusals(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    authorization: str,
    dpop: str | None,
    detail: str,
) -> None:
    _echo(app, get_current_user_with_dpop)
    headers = (
        {"Authorization": authorization}
        if dpop is None
        else {"Authorization": authorization, "DPoP": dpop}
    )
    response = client.get("/me", headers=headers)
    assert (response.status_code, response.json()) == (401, {"detail": detail})
    assert stack.sessions.checks == 0


def test_bearer_with_a_dpop_header_ignores_it(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    _echo(app, get_current_user_with_dpop)
    alice = user()
    headers = {"Authorization": f"BEARER {stack.token(alice)}", "DPoP": "ignored"}
    assert client.get("/me", headers=headers).json() == {"found": alice.id}


@pytest.mark.parametrize(
    ("provider", "allowed"),
    [
        (None, True),
        (object(), True),  # no settings at all
        ("optional", True),
        ("required", False),
    ],
)
def test_bearer_when_dpop_is_required(
    app: FastAPI, stack: Stack, provider: Any, allowed: bool
) -> None:
    if isinstance(provider, str):
        stack.dpop.config = DPoPConfig(required=provider == "required")
        gateway = stack.gateway()
    else:
        gateway = stack.gateway(dpop_provider=True)
        gateway._dpop_provider = provider
    app.state.iam_gateway = gateway
    _echo(app, get_current_user_with_dpop)
    _echo(app, get_current_user, "/plain")
    headers = {"Authorization": f"Bearer {stack.token(user())}"}
    with TestClient(app) as client:
        response = client.get("/me", headers=headers)
        assert response.status_code == (200 if allowed else 401)
        if not allowed:
            assert response.json() == {
                "detail": "DPoP is required. Use 'Authorization: DPoP <token>' with a DPoP proof header."
            }
            assert stack.sessions.checks == 0
        assert client.get("/plain", headers=headers).status_code == 200  # reads no setting


def test_dpop_scheme_without_provider(app: FastAPI, stack: Stack) -> None:
    app.state.iam_gateway = stack.gateway(dpop_provider=True)
    _echo(app, get_current_user_with_dpop)
    with TestClient(app) as client:
        assert client.get("/me", headers={"Authorization": "DPoP abc"}).json() == {
            "detail": "DPoP proof header required with DPoP scheme"
        }
        response = client.get("/me", headers={"Authorization": "DPoP abc", "DPoP": "p"})
    assert (response.status_code, response.json()) == (
        500,
        {"detail": "Server configuration error."},
    )


def test_organisation_of_the_dpop_dependency(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    _echo(app, get_current_user_with_dpop)
    other = user(organization_id="org-2")
    token = {"Authorization": f"Bearer {stack.token(other, 'org-2')}"}
    assert client.get("/me?organization_id=org-2", headers=token).status_code == 200
    assert client.get("/me?organization_id=", headers=token).status_code == 401  # the default
    home = {"Authorization": f"Bearer {stack.token(user())}"}
    assert client.get("/me", headers=home).status_code == 200  # the default
    assert client.get("/me?organization_id=", headers=home).status_code == 200  # names none
    app.state.default_organization_id = None
    assert client.get("/me").status_code == 500  # before any look at the headers
    app.state.default_organization_id = ""
    assert client.get("/me", headers={"Authorization": "Bearer x"}).status_code == 401


def test_module_configuration_is_not_read(app: FastAPI, client: TestClient) -> None:
    app.state.iam_gateway = None
    _echo(app, get_current_user_with_dpop, "/user")
    _echo(app, get_api_key_identity_with_dpop, "/key")
    assert client.get("/user").status_code == 500
    assert client.get("/key").status_code == 500


def test_api_key_with_dpop_cases(app: FastAPI, client: TestClient, stack: Stack) -> None:
    _echo(app, get_api_key_identity_with_dpop)
    key = stack.api_key(ApiKeyTier.ORGANIZATION)
    assert client.get("/me", headers={"X-API-Key": key, "DPoP": "ignored"}).status_code == 200
    for value in ("", "  "):
        assert client.get("/me", headers={"X-API-Key": value}).json() == {
            "detail": "Missing or invalid X-API-Key header"
        }
    assert client.get("/me", headers={"X-API-Key": f" {key}"}).json() == {
        "detail": "Invalid API key"
    }
    app.state.iam_gateway = stack.gateway(api_key_provider=True)
    assert client.get("/me").status_code == 500
