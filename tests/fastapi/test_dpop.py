"""DPoP dependencies: real proofs over real HTTP, and the small cases through the test client."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from requests_oauth2client import DPoPKey
from starlette.requests import Request

from kavex.client.dpop import DPoPClient
from kavex.core.challenges import DPoPAuthenticationError
from kavex.core.exceptions import ProviderUnavailableError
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
from tests.support.credential_headers import REPEATED_CASES, Answer, Case, assert_answer, send
from tests.support.dpop_flood import flood, standard_client_calls
from tests.support.memory_providers import MemoryDPoPProvider

# Over real HTTP, with the standalone DPoP provider and proofs made by the library's client

served = build_app()


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with serve(served) as url:
        yield url


@contextmanager
def serving_stack(base_url: str, stack: Stack) -> Iterator[tuple[Stack, IAMGateway, httpx.Client]]:
    """The served application on a gateway over ``stack``, and a client of it."""
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)
    served.state.iam_gateway = gateway
    served.state.default_organization_id = ORG
    try:
        with httpx.Client(base_url=base_url) as client:
            yield stack, gateway, client
    finally:
        served.state.iam_gateway = None
        reset_global_state()


@pytest.fixture
def real(base_url: str) -> Iterator[tuple[Stack, IAMGateway, httpx.Client]]:
    with serving_stack(base_url, Stack(dpop=StandaloneDPoPProvider())) as serving:  # type: ignore[arg-type]
        yield serving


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
    # Its nonce serves the next proofs too; the proof itself is refused sent again.
    replayed = client.get(url, headers=headers)
    assert (replayed.status_code, replayed.headers["WWW-Authenticate"]) == (
        401,
        'DPoP realm="api", error="invalid_dpop_proof"',
    )
    assert replayed.json()["detail"].startswith("DPoP proof already used")
    nonceless = client.get(
        url, headers={**headers, "DPoP": key.create_proof("GET", url, access_token=token)}
    )
    # Without a nonce: a fresh one to sign again with (RFC 9449, 8).
    assert run(stack.dpop.validate_nonce(nonceless.headers["DPoP-Nonce"]))
    for refused, challenge in (
        (
            _proof(stack, key, url, token, method="POST"),
            'DPoP realm="api", error="invalid_dpop_proof"',
        ),
        (
            _proof(stack, key, url.replace(path, "/elsewhere"), token),
            'DPoP realm="api", error="invalid_dpop_proof"',
        ),
        (_proof(stack, DPoPClient(), url, token), 'DPoP realm="api", error="invalid_dpop_proof"'),
        (
            key.create_proof("GET", url, access_token=token),
            'DPoP realm="api", error="use_dpop_nonce"',
        ),
    ):
        response = client.get(url, headers={**headers, "DPoP": refused})
        assert (response.status_code, response.headers["WWW-Authenticate"]) == (401, challenge)
    # The same token under Bearer is refused: it is bound to a key.
    bearer = client.get(url, headers={"Authorization": f"Bearer {token}"})
    assert (bearer.status_code, bearer.headers["WWW-Authenticate"]) == (
        401,
        'DPoP realm="api", error="invalid_token"',
    )
    assert bearer.json()["detail"].startswith("Access token is bound to a DPoP key")


class NonceStoreAway(MemoryDPoPProvider):
    """Proofs that need a nonce, and no nonce to be had."""

    async def generate_nonce(self) -> str:
        raise ProviderUnavailableError("the nonce store cannot be reached")


def test_a_nonce_refusal_without_a_nonce_to_send_is_an_outage_of_the_dpop_provider(
    base_url: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.ERROR, logger="kavex.fastapi.exception_handlers")
    with serving_stack(base_url, Stack(dpop=NonceStoreAway(require_nonce=True))) as serving:
        stack, _, client = serving
        token = stack.token(user(), jkt="jkt-1")
        url = f"{base_url}/dpop/user?organization_id={ORG}"
        proof = stack.dpop.issue_proof("GET", url, "jkt-1", access_token=token)
        answer = client.get(url, headers={"Authorization": f"DPoP {token}", "DPoP": proof})
    assert answer.status_code == 503
    assert caplog.messages == [
        "Provider 'dpop_provider' unreachable, answered 503: the nonce store cannot be reached"
    ]


@pytest.mark.parametrize(
    "authorization", [{}, {"Authorization": "Basic YTpi"}], ids=["none", "Basic"]
)
def test_a_route_that_requires_dpop_challenges_for_it_when_no_token_comes(
    base_url: str, authorization: dict[str, str]
) -> None:
    required = MemoryDPoPProvider(DPoPConfig(required=True))
    with serving_stack(base_url, Stack(dpop=required)) as (_, _, client):
        refused = client.get("/dpop/user", headers=authorization)
    assert (refused.status_code, refused.headers["WWW-Authenticate"]) == (
        401,
        'DPoP realm="api", error="invalid_token"',
    )
    assert refused.json() == {"detail": "Missing or invalid authorization header"}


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


@pytest.mark.parametrize("path", ["/dpop/key-then-proof", "/dpop/proof-then-key"])
def test_a_bound_key_and_its_proof_asked_by_one_route_check_the_proof_once(
    real: tuple[Stack, IAMGateway, httpx.Client], path: str
) -> None:
    stack, _, client = real
    holder = DPoPClient()
    key = stack.api_key(ApiKeyTier.ORGANIZATION, ["docs:read"], bound_jkt=holder.jwk_thumbprint)
    url = f"{client.base_url}{path}"
    answer = client.get(url, headers={"X-API-Key": key, "DPoP": _proof(stack, holder, url, key)})
    assert answer.status_code == 200, answer.text
    assert answer.json()["jkt"] == holder.jwk_thumbprint
    # Held to the key as the proof's access token: a proof made for none, or for another
    # credential, is no proof of it.
    for made_for in (None, "another-key"):
        nonce = run(stack.dpop.generate_nonce())
        other = holder.create_proof("GET", url, access_token=made_for, nonce=nonce)
        refused = client.get(url, headers={"X-API-Key": key, "DPoP": other})
        assert (refused.status_code, refused.headers["WWW-Authenticate"]) == (
            401,
            'DPoP realm="api", error="invalid_dpop_proof"',
        ), made_for


@pytest.mark.parametrize("method", ["validate_session_with_dpop", "validate_api_key_with_proof"])
def test_a_gateway_that_replaced_its_proof_check_is_asked_it(
    real: tuple[Stack, IAMGateway, httpx.Client], method: str
) -> None:
    stack, gateway, client = real
    asked: list[str] = []
    own = getattr(gateway, method)

    async def replaced(*key: str, **arguments: Any) -> Any:
        asked.append(arguments["dpop_proof"])
        return await own(*key, **arguments)

    setattr(gateway, method, replaced)
    holder = DPoPClient()
    if method == "validate_api_key_with_proof":
        path = "/dpop/key"
        proven = stack.api_key(bound_jkt=holder.jwk_thumbprint)
        credential = {"X-API-Key": proven}
        shown = {"api_key_id": run(stack.api_keys.validate_api_key(proven)).api_key_id}
    else:
        path = "/dpop/user"
        alice = user()
        proven = stack.token(alice, jkt=holder.jwk_thumbprint)
        credential = {"Authorization": f"DPoP {proven}"}
        shown = {"id": alice.id}
    url = f"{client.base_url}{path}?organization_id={ORG}"
    proof = _proof(stack, holder, url, proven)
    answer = client.get(url, headers={**credential, "DPoP": proof})
    assert answer.json() == {"value": shown}
    assert asked == [proof]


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
    if case.answer is not Answer.ADMITTED:
        assert (
            response.headers["WWW-Authenticate"] == 'DPoP realm="api", error="invalid_dpop_proof"'
        )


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


def test_a_flood_of_nonceless_proofs_leaves_a_standard_client_served_once_a_request(
    real: tuple[Stack, IAMGateway, httpx.Client],
) -> None:
    stack, _, client = real
    url = f"{client.base_url}/dpop/user?organization_id={ORG}"
    # One proof of a key of one's own and a made-up token, sent again and again: each is
    # refused for its missing nonce, with a nonce to sign again with.
    flooding = DPoPClient().create_proof("GET", url, access_token="x")
    headers = [(b"authorization", b"DPoP x"), (b"dpop", flooding.encode())]

    async def send_one() -> None:
        request = Request(
            {
                "type": "http",
                "method": "GET",
                "scheme": "http",
                "server": (client.base_url.host, client.base_url.port),
                "path": "/dpop/user",
                "query_string": f"organization_id={ORG}".encode(),
                "headers": headers,
                "app": served,
            }
        )
        with pytest.raises(DPoPAuthenticationError) as refused:
            await get_current_user_with_dpop(request, "DPoP x", flooding, None)
        assert refused.value.nonce

    run(flood(send_one))
    key = DPoPKey.generate(alg="ES256")
    alice = user()
    answers, sent = standard_client_calls(url, stack.token(alice, jkt=key.dpop_jkt), key)
    assert [(a.status_code, a.json()) for a in answers] == [
        (200, {"value": {"id": alice.id}})
    ] * len(answers)
    # The first call is refused for its missing nonce and sent again; the others go once.
    assert sent == len(answers) + 1


@pytest.mark.parametrize("required", [True, False], ids=["nonces-required", "nonces-optional"])
def test_a_dpop_provider_without_nonce_renewal_sends_a_fresh_nonce_after_each_nonced_proof(
    base_url: str, required: bool
) -> None:
    """A DPoP provider written to the published protocol alone (no ``renewed_nonce``): the
    answer to an accepted proof that carried a nonce sends a fresh one, one that carried none
    sends none."""
    provider = MemoryDPoPProvider(require_nonce=required)
    assert not hasattr(provider, "renewed_nonce")
    with serving_stack(base_url, Stack(dpop=provider)) as serving:
        stack, _, client = serving
        token = stack.token(user(), jkt="jkt-1")
        url = f"{base_url}/dpop/user?organization_id={ORG}"
        nonce = run(provider.generate_nonce())
        nonced = stack.dpop.issue_proof("GET", url, "jkt-1", access_token=token, nonce=nonce)
        served = client.get(url, headers={"Authorization": f"DPoP {token}", "DPoP": nonced})
        assert served.status_code == 200
        assert run(provider.validate_nonce(served.headers["DPoP-Nonce"]))
        if not required:
            bare = stack.dpop.issue_proof("GET", url, "jkt-1", access_token=token)
            plain = client.get(url, headers={"Authorization": f"DPoP {token}", "DPoP": bare})
            assert plain.status_code == 200
            assert "DPoP-Nonce" not in plain.headers
