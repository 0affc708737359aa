"""Guarded views of the test project behind the whole middleware chain, under WSGI-style
requests and ASGI."""

from __future__ import annotations

import asyncio
from collections import Counter
from typing import Any

import pytest
from django.test import AsyncClient, Client

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from tests.django.conftest import MemoryStack
from tests.django.guarded import count_calls
from tests.support.memory_providers import FullstackWithPublishedAgents

REPORTS = ["/reports/", "/reports-async/", "/reports-cbv/", "/reports-cbv-async/"]
AGENT_DOCS = [
    "/agents/docs/",
    "/agents/docs-async/",
    "/agents/docs-cbv/",
    "/agents/docs-cbv-async/",
]


def signed_in(memory: MemoryStack, *permissions: str) -> tuple[Any, dict[str, str]]:
    user, token = memory.user_with_token(permissions=permissions)
    return user, {"Authorization": f"Bearer {token}", "X-Organization-ID": "org-1"}


@pytest.mark.parametrize("path", REPORTS)
def test_permission_guards_behind_the_middleware(memory: MemoryStack, path: str) -> None:
    user, headers = signed_in(memory, "reports:read")
    client = Client()
    assert client.get(path, headers=headers).json() == {"user": user.id, "agent": None}
    other, other_headers = signed_in(memory)
    refused = client.get(path, headers=other_headers)
    assert refused.status_code == 403
    assert refused.json()["error"] == "permission_denied"
    assert memory.denials() == [(other.id, "reports:read", "org-1")]
    assert client.get(path).status_code == 401


@pytest.mark.parametrize("path", REPORTS)
async def test_permission_guards_under_asgi(memory: MemoryStack, path: str) -> None:
    user, headers = await asyncio.to_thread(signed_in, memory, "reports:read")
    client = AsyncClient()
    assert (await client.get(path, headers=headers)).json()["user"] == user.id
    _, other_headers = await asyncio.to_thread(signed_in, memory)
    assert (await client.get(path, headers=other_headers)).status_code == 403


@pytest.mark.parametrize("path", ["/keys/reports/", "/keys/reports-cbv-async/"])
def test_api_key_guards_behind_the_middleware(memory: MemoryStack, path: str) -> None:
    def key(*scopes: str) -> str:
        return run_sync(
            memory.api_keys.create_api_key("k", organization_id="org-1", scopes=list(scopes))
        )[1]

    client = Client()
    assert client.get(path, headers={"X-API-Key": key("reports:*")}).status_code == 200
    assert client.get(path, headers={"X-API-Key": key("users:read")}).status_code == 403
    foreign = {"X-API-Key": key("reports:*"), "X-Organization-ID": "org-2"}
    assert client.get(path, headers=foreign).status_code == 403
    assert client.get(path).status_code == 401


@pytest.mark.parametrize("path", [*AGENT_DOCS, "/agents/docs-api/"])
def test_agent_guards_admit_an_agent_until_it_is_revoked(memory: MemoryStack, path: str) -> None:
    agent = memory.agent()
    allowed = memory.delegate(agent, ["docs:*"])
    narrow = memory.delegate(agent, ["calendar:read"])
    client = Client()
    admitted = client.get(path, headers={"X-Delegation-Token": allowed.token})
    assert admitted.status_code == 200
    assert admitted.json()["agent"] == agent.id
    assert client.get(path, headers={"X-Delegation-Token": narrow.token}).status_code == 403
    run_sync(memory.gateway.revoke_agent(agent.id))
    assert client.get(path, headers={"X-Delegation-Token": allowed.token}).status_code == 401


@pytest.mark.parametrize("path", [*AGENT_DOCS, "/agents/docs-api/"])
def test_agent_guards_serve_a_provider_of_the_published_agent_contract(path: str) -> None:
    provider = FullstackWithPublishedAgents()
    provider.seed_user("user-1", "org-1")
    gateway = IAMGateway.from_fullstack_provider(provider)
    set_iam_gateway(gateway)
    registration = AgentRegistration(
        name="reader",
        agent_type=AgentType.WORKER,
        owner_user_id="user-1",
        operator_org_id="org-1",
        allowed_scopes=["docs:*"],
    )
    agent = run_sync(gateway.register_agent(registration)).unwrap()
    principal = gateway.mint_principal_jwt("user-1").unwrap()
    delegated = run_sync(
        gateway.delegate_to_agent(
            principal,
            agent.id,
            TaskContext(id="t", purpose="read"),
            DelegationScope(scopes=["docs:read"]),
        )
    ).unwrap()
    client = Client()
    headers = {"X-Delegation-Token": delegated.token}
    admitted = client.get(path, headers=headers)
    assert (admitted.status_code, admitted.json()["agent"]) == (200, agent.id)
    run_sync(gateway.revoke_agent(agent.id))
    assert client.get(path, headers=headers).status_code == 401


@pytest.mark.parametrize("path", AGENT_DOCS)
async def test_agent_guards_under_asgi(memory: MemoryStack, path: str) -> None:
    agent = await asyncio.to_thread(memory.agent)
    token = await asyncio.to_thread(memory.delegate, agent, ["docs:read"])
    client = AsyncClient()
    admitted = await client.get(path, headers={"X-Delegation-Token": token.token})
    assert admitted.json()["agent"] == agent.id
    assert (await client.get(path)).status_code == 401


@pytest.mark.parametrize("asgi", [False, True], ids=["wsgi", "asgi"])
async def test_the_rest_framework_reuses_the_middlewares_agent_check(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch, asgi: bool
) -> None:
    agent = await asyncio.to_thread(memory.agent)
    token = await asyncio.to_thread(memory.delegate, agent, ["docs:read"])
    counts: Counter[str] = Counter()
    count_calls(monkeypatch, memory.gateway, "validate_delegation_token", counts)
    count_calls(monkeypatch, memory.agents, "get_agent", counts)
    headers = {"X-Delegation-Token": token.token}

    async def calls_of(path: str) -> Counter[str]:
        counts.clear()
        if asgi:
            response = await AsyncClient().get(path, headers=headers)
        else:
            response = await asyncio.to_thread(Client().get, path, headers=headers)
        assert response.status_code == 200
        return Counter(counts)

    # The middleware's own checks, and not one more for the authentication class.
    assert await calls_of("/agents/docs-api/") == await calls_of("/agents/docs/")
