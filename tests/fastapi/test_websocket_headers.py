"""Credential headers on WebSocket routes: a connection's handshake carries one value of each,
as a request does, for every dependency and guard that serves a WebSocket route.

Starlette's test client drives the routes: the uvicorn installed here serves no WebSocket
without a WebSocket library of its own.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import httpx
import pytest
from fastapi.testclient import TestClient
from starlette.testclient import WebSocketDenialResponse

import kavex.fastapi as kf
from kavex.core.challenges import ERR_DPOP_HEADER_REQUIRED
from kavex.core.types.api_key import ApiKeyTier
from kavex.fastapi import set_iam_gateway
from kavex.fastapi.dpop import get_dpop_proof
from tests.fastapi.helpers import ORG, Stack, user
from tests.fastapi.routes import (
    AGENT_GUARDS,
    AGENT_SOURCES,
    KEY_GUARDS,
    KEY_SOURCES,
    USER_GUARDS,
    USER_SOURCES,
    build_websocket_app,
)
from tests.support.credential_headers import REPEATED_CASES, REPEATED_TEXT, Answer, Case, Lines


def _served(routes: dict[str, Any]) -> dict[str, Any]:
    # The DPoP ones check a proof against the request's method and URL, which a WebSocket's
    # handshake has not.
    return {path: route for path, route in routes.items() if not path.startswith("/dpop/")}


_GUARDS = _served({**USER_GUARDS, **KEY_GUARDS, **AGENT_GUARDS})
_SOURCES = _served({**USER_SOURCES, **KEY_SOURCES, **AGENT_SOURCES})
_OPTIONAL = {"/user-optional", "/state/user-optional", "/key/identity-optional"}
# The tier of key each key route admits, where it is not an organisation's.
_KEY_TIERS = {
    "/key/platform": ApiKeyTier.PLATFORM,
    "/key/master": ApiKeyTier.PLATFORM,
    "/key/personal": ApiKeyTier.PERSONAL,
    "/key/user": ApiKeyTier.PERSONAL,
}

# The DPoP dependencies, each with what it is handed: a credential and a proof.
_DPOP = {
    "/dpop/user": kf.get_current_user_with_dpop,
    "/dpop/key": kf.get_api_key_identity_with_dpop,
    "/dpop/proof": get_dpop_proof,
}

app = build_websocket_app(_GUARDS, {**_SOURCES, **_DPOP})


def _user_header(stack: Stack) -> tuple[str, str]:
    strong = user(roles=["editor", "platform_admin"], permissions=["docs:read", "docs:write"])
    return "Authorization", f"Bearer {stack.token(strong)}"


def _delegation_header(stack: Stack) -> tuple[str, str]:
    agent = stack.agent(["docs:read", "docs:write"])
    return "X-Delegation-Token", stack.delegation_token(agent, ["docs:read"], {"project": "alpha"})


def _key_header(tier: ApiKeyTier) -> Callable[[Stack], tuple[str, str]]:
    scopes = ["admin:*"] if tier is ApiKeyTier.PLATFORM else ["docs:read"]
    return lambda stack: ("X-API-Key", stack.api_key(tier, scopes))


def _credential(path: str) -> Callable[[Stack], tuple[str, str]]:
    if path.startswith("/key/"):
        return _key_header(_KEY_TIERS.get(path, ApiKeyTier.ORGANIZATION))
    return _delegation_header if path.startswith("/agent/") else _user_header


@pytest.fixture
def client(stack: Stack) -> Iterator[TestClient]:
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    with TestClient(app) as client:
        yield client


def _answer(client: TestClient, path: str, lines: Lines) -> tuple[int, Any]:
    """200 and the first message of a connection to ``path`` opened with exactly these header
    lines, or the status and detail of the answer that refused it."""
    try:
        with client.websocket_connect(path, headers=httpx.Headers(lines)) as socket:
            return 200, socket.receive_json()
    except WebSocketDenialResponse as refused:
        return refused.status_code, refused.json()["detail"]


@pytest.mark.parametrize(
    ("path", "case"),
    [(path, case) for path in sorted({**_GUARDS, **_SOURCES}) for case in REPEATED_CASES],
    ids=str,
)
def test_a_connection_carries_one_value_of_each_credential_header(
    stack: Stack, client: TestClient, path: str, case: Case
) -> None:
    header, value = _credential(path)(stack)
    status, answer = _answer(client, path, case.lines(header.encode(), value.encode()))
    if case.answer is Answer.ADMITTED:
        assert status == 200, answer
    elif path in _OPTIONAL:
        assert (status, answer) == (200, {"value": None})
    else:
        assert status == 401, answer
        assert REPEATED_TEXT in answer


@pytest.mark.parametrize("path", ["/user", "/state/user", "/permission", "/state/permission"])
def test_a_connection_under_the_dpop_scheme_is_refused_for_want_of_a_request(
    stack: Stack, client: TestClient, path: str
) -> None:
    """A handshake has no method or URL a proof signs, so a session under the DPoP scheme is
    refused there whatever proof comes with it, by the application-state dependencies too."""
    _, value = _user_header(stack)
    token = value.split(" ", 1)[1]
    lines = [(b"authorization", f"DPoP {token}".encode()), (b"dpop", b"a.proof.here")]
    status, answer = _answer(client, path, lines)
    assert status == 401, answer
    assert answer == ERR_DPOP_HEADER_REQUIRED


def _proven_session(stack: Stack, jkt: str) -> Lines:
    token = stack.token(user(), jkt=jkt)
    return [(b"authorization", f"DPoP {token}".encode())]


def _bound_key(stack: Stack, jkt: str) -> Lines:
    return [(b"x-api-key", stack.api_key(bound_jkt=jkt).encode())]


def _bearer_key(stack: Stack, jkt: str) -> Lines:
    return [(b"x-api-key", stack.api_key().encode())]


def _nothing(stack: Stack, jkt: str) -> Lines:
    return []


@pytest.mark.parametrize(
    ("path", "credential"),
    [
        ("/dpop/user", _proven_session),
        ("/dpop/key", _bound_key),
        # The key dependency's check holds every key to the request's method and URL.
        ("/dpop/key", _bearer_key),
        ("/dpop/proof", _nothing),
    ],
)
def test_the_dpop_dependencies_refuse_a_connection_for_want_of_a_request(
    stack: Stack, client: TestClient, path: str, credential: Callable[[Stack, str], Lines]
) -> None:
    """The DPoP dependencies refuse a connection as the session check does under the DPoP
    scheme, even with a proof made for the handshake's own method and URL."""
    lines = credential(stack, "jkt-1")
    proof = stack.dpop.issue_proof("GET", f"ws://testserver{path}", "jkt-1")
    status, answer = _answer(client, path, [*lines, (b"dpop", proof.encode())])
    assert (status, answer) == (401, ERR_DPOP_HEADER_REQUIRED)


def test_the_dpop_user_dependency_admits_a_bearer_session_on_a_connection(
    stack: Stack, client: TestClient
) -> None:
    """Where the DPoP provider's settings do not require proofs, a session under the Bearer
    scheme needs no proof, on a connection as on a request."""
    alice = user()
    lines = [(b"authorization", f"Bearer {stack.token(alice)}".encode())]
    assert _answer(client, "/dpop/user", lines) == (200, {"value": {"id": alice.id}})
