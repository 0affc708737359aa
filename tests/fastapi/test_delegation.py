"""Agent and delegation dependencies."""

from __future__ import annotations

from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI, WebSocket
from fastapi.testclient import TestClient

from kavex.core.exceptions import PermissionDeniedError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import ConstraintValue, DelegationScope, TaskContext
from kavex.fastapi import (
    get_current_agent,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    require_delegation_chain,
    require_resource_constraint,
    set_iam_gateway,
)
from tests.fastapi.helpers import ORG, Stack, run, websocket_answer
from tests.support.asgi_server import serve
from tests.support.caller_text_calls import TOKEN_CONSTRAINTS, TOKEN_SCOPES, text_faults
from tests.support.memory_providers import FullstackWithPublishedAgents


def _call(app: FastAPI, client: TestClient, guard: Any, token: str | None) -> Any:
    path = f"/d{len(app.routes)}"

    @app.get(path)
    async def route(value: Any = Depends(guard)) -> dict[str, Any]:
        return {"value": None if value is None else type(value).__name__}

    headers = {} if token is None else {"X-Delegation-Token": token}
    return client.get(path, headers=headers)


def _denials(stack: Stack) -> list[Any]:
    return stack.audit.of_type("permission_denied")


ALL = [
    get_current_agent,
    get_delegation_token,
    get_delegation_chain,
    require_agent_scope("docs:read"),
    require_delegation_chain(),
    require_resource_constraint("project", "alpha"),
]


@pytest.mark.parametrize("dependency", ALL)
def test_missing_empty_and_forged_tokens(app: FastAPI, client: TestClient, dependency: Any) -> None:
    missing = _call(app, client, dependency, None)
    assert (missing.status_code, missing.json()) == (
        401,
        {"detail": "No delegation token provided (X-Delegation-Token header)"},
    )
    for token in ("", "not.a.token"):
        refused = _call(app, client, dependency, token)
        # One fixed reason: neither a repeated prefix nor the parser's words.
        assert (refused.status_code, refused.json()) == (
            401,
            {"detail": "Invalid delegation token"},
        )


@pytest.mark.parametrize("dependency", ALL)
def test_gateway_without_agent_provider(app: FastAPI, stack: Stack, dependency: Any) -> None:
    set_iam_gateway(stack.gateway(agent_provider=True), ORG)
    with TestClient(app) as client:
        response = _call(app, client, dependency, "anything")
    assert response.json() == {
        "detail": "No agent provider configured: validating delegation tokens needs "
        "IAMGateway(agent_provider=...)."
    }


def test_valid_token_gives_agent_token_and_chain(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    agent = stack.agent(["docs:read"])
    token = stack.delegation_token(agent, ["docs:read"], {"project": "alpha"})
    answers = [_call(app, client, d, token).json()["value"] for d in ALL]
    assert answers == [
        "AgentIdentity",
        "DelegationToken",
        "DelegationChain",
        None,
        "DelegationChain",
        None,
    ]


def test_suspended_agent_is_refused(app: FastAPI, client: TestClient, stack: Stack) -> None:
    agent = stack.agent(["docs:read"])
    token = stack.delegation_token(agent, ["docs:read"])
    run(stack.agents.suspend_agent(agent.id))
    response = _call(app, client, get_current_agent, token)
    assert response.status_code == 401
    assert "suspended" in response.json()["detail"]


@pytest.mark.parametrize(
    ("granted", "required", "passes"),
    [
        (["*"], "any:thing", True),
        (["docs:*"], "docs:read", True),
        (["docs:write"], "docs:read", False),
    ],
)
def test_agent_scope_wildcards(
    app: FastAPI, client: TestClient, stack: Stack, granted: list[str], required: str, passes: bool
) -> None:
    agent = stack.agent(granted)
    token = stack.delegation_token(agent, granted)
    response = _call(app, client, require_agent_scope(required), token)
    assert response.status_code == (200 if passes else 403)
    if not passes:
        assert response.json() == {
            "detail": "Agent scope 'docs:read' required. Effective scopes: {'docs:write'}"
        }
        [event] = _denials(stack)
        assert (event.user_id, event.organization_id) == (agent.id, None)
        assert event.details == {"permission": "scope:docs:read"}


def test_agent_scope_refusal_carries_the_bare_scope(stack: Stack) -> None:
    set_iam_gateway(stack.gateway(), ORG)
    token = stack.delegation_token(stack.agent(["docs:write"]), ["docs:write"])
    with pytest.raises(PermissionDeniedError) as caught:
        run(require_agent_scope("docs:read")(token))
    assert caught.value.details == {"permission": "docs:read"}


@pytest.mark.parametrize(
    ("constraints", "expected", "detail"),
    [
        (
            {},
            "alpha",
            "Resource constraint 'project' required but not present in delegation token.",
        ),
        (
            {"project": None},
            "alpha",
            "Resource constraint 'project' mismatch: expected 'alpha', got 'None'.",
        ),
        ({"project": 1}, "1", "Resource constraint 'project' mismatch: expected '1', got '1'."),
        ({"project": 1}, True, None),
        ({"project": "alpha"}, "alpha", None),
    ],
)
def test_resource_constraints(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    constraints: dict[str, Any],
    expected: ConstraintValue,
    detail: str | None,
) -> None:
    token = stack.delegation_token(stack.agent(["docs:read"]), ["docs:read"], constraints)
    response = _call(app, client, require_resource_constraint("project", expected), token)
    if detail is None:
        assert response.status_code == 200
    else:
        assert (response.status_code, response.json()) == (403, {"detail": detail})
    assert _denials(stack) == []


@pytest.mark.parametrize("scopes", TOKEN_SCOPES.values(), ids=list(TOKEN_SCOPES))
def test_a_scope_refusal_shows_the_tokens_scopes_escaped_and_cut(
    app: FastAPI, client: TestClient, stack: Stack, scopes: list[str]
) -> None:
    token = stack.delegation_token(stack.agent(scopes), scopes)
    response = _call(app, client, require_agent_scope("docs:read"), token)
    detail = response.json()["detail"]
    assert response.status_code == 403
    assert detail.startswith("Agent scope 'docs:read' required. Effective scopes: {'")
    assert not text_faults("the detail", detail)


@pytest.mark.parametrize("value", TOKEN_CONSTRAINTS.values(), ids=list(TOKEN_CONSTRAINTS))
def test_a_constraint_refusal_shows_the_tokens_value_escaped_and_cut(
    app: FastAPI, client: TestClient, stack: Stack, value: Any
) -> None:
    token = stack.delegation_token(stack.agent(["docs:read"]), ["docs:read"], {"project": value})
    response = _call(app, client, require_resource_constraint("project", "alpha"), token)
    detail = response.json()["detail"]
    assert response.status_code == 403
    assert detail.startswith("Resource constraint 'project' mismatch: expected 'alpha', got '")
    assert not text_faults("the detail", detail)


def test_the_dependencies_of_one_request_share_one_token_check(
    app: FastAPI, client: TestClient, stack: Stack, monkeypatch: pytest.MonkeyPatch
) -> None:
    calls: list[str] = []
    original = stack.agents.validate_delegation_token

    async def counted(token: str, secret_key: str) -> Any:
        calls.append(token)
        return await original(token, secret_key)

    monkeypatch.setattr(stack.agents, "validate_delegation_token", counted)

    @app.get("/both", dependencies=[Depends(require_agent_scope("docs:read"))])
    async def both(agent: Any = Depends(get_current_agent)) -> None:
        return None

    token = stack.delegation_token(stack.agent(["docs:read"]), ["docs:read"])
    assert client.get("/both", headers={"X-Delegation-Token": token}).status_code == 200
    assert len(calls) == 1
    # Nothing is kept beyond the request: the next one checks again (a revocation shows).
    assert client.get("/both", headers={"X-Delegation-Token": token}).status_code == 200
    assert len(calls) == 2
    assert require_delegation_chain() is not require_delegation_chain()


@pytest.mark.parametrize("operation", ["revoke_agent", "suspend_agent"])
def test_the_guards_serve_a_provider_of_the_published_agent_contract(
    app: FastAPI, operation: str
) -> None:
    provider = FullstackWithPublishedAgents()
    provider.seed_user("user-1", ORG)
    gateway = IAMGateway.from_fullstack_provider(provider)
    set_iam_gateway(gateway, ORG)

    @app.get("/agent/docs", dependencies=[Depends(require_agent_scope("docs:read"))])
    async def docs(agent: Any = Depends(get_current_agent)) -> dict[str, str]:
        return {"agent": agent.id}

    async def delegated() -> tuple[str, str, str]:
        ids = []
        for name in ("x", "y"):
            registration = AgentRegistration(
                name=name,
                agent_type=AgentType.WORKER,
                owner_user_id="user-1",
                operator_org_id=ORG,
                allowed_scopes=["docs:read"],
            )
            ids.append((await gateway.register_agent(registration)).unwrap().id)
        task, scope = TaskContext(id="t", purpose="read"), DelegationScope(scopes=["docs:read"])
        token = gateway.mint_principal_jwt("user-1").unwrap()
        for agent_id in ids:
            token = (await gateway.delegate_to_agent(token, agent_id, task, scope)).unwrap().token
        return ids[0], ids[1], token

    x, y, token = run(delegated())
    with serve(app) as url, httpx.Client(base_url=url) as client:
        headers = {"X-Delegation-Token": token}
        assert client.get("/agent/docs", headers=headers).json() == {"agent": y}
        assert run(getattr(gateway, operation)(x)).is_ok
        refused = client.get("/agent/docs", headers=headers)
        assert refused.status_code == 401
        assert refused.json()["detail"].startswith(f"Delegating agent '{x}' ")


@pytest.mark.parametrize(("granted", "answer"), [("docs:read", None), ("docs:write", 403)])
def test_websocket_routes_take_the_delegation_token_of_their_connection(
    app: FastAPI, client: TestClient, stack: Stack, granted: str, answer: int | None
) -> None:
    """A WebSocket route's agent guard and agent parameter read the token of its connection,
    which FastAPI hands them in place of a request."""

    @app.websocket("/ws", dependencies=[Depends(require_agent_scope("docs:read"))])
    async def ws(socket: WebSocket, agent: AgentIdentity = Depends(get_current_agent)) -> None:
        await socket.accept()
        await socket.send_json({"agent": agent.id})
        await socket.close()

    agent = stack.agent([granted])
    headers = {"X-Delegation-Token": stack.delegation_token(agent, [granted])}
    expected = {"agent": agent.id} if answer is None else answer
    assert websocket_answer(client, "/ws", headers) == expected
