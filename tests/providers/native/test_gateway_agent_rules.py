"""The agent decisions are made one way on every road (the native store's one read, a provider
written to the published protocols only, a subclass that answers ``get_agents`` its own way):
who sponsors an agent (its owner, active, at home in or a member of the agent's organisation),
and what its scope ceiling covers (what is issued validates to the same scopes)."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.native_owners import docs_agent
from tests.support.published_native import Published

TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])
SLOTS = ("user_store", "session_provider", "organization_provider", "agent_provider")


class _OwnAgents(NativeProvider):
    """Reads several agents its own way (here: as the store does, one at a time)."""

    async def get_agents(self, agent_ids: Any) -> Any:
        found = [await self.get_agent(agent_id) for agent_id in dict.fromkeys(agent_ids)]
        return {agent.id: agent for agent in found if agent is not None}


ROADS: dict[str, Callable[[Callable[..., Any]], Any]] = {
    "native": lambda make: make(NativeProvider),
    "published": lambda make: Published(make(NativeProvider)),
    "own-get_agents": lambda make: make(_OwnAgents),
}


async def _delegation(
    provider: Any, owner_at_home: bool, ceiling: tuple[str, ...] = ("docs:*",)
) -> tuple[IAMGateway, Any, tuple[str, str]]:
    """A gateway, the owner of an agent of organisation "ops" (at home there, or at home
    elsewhere and a member of it), and a service principal's token of "ops" to delegate from."""
    gateway = IAMGateway(**dict.fromkeys(SLOTS, provider), secret_key=TEST_SECRET_KEY)
    ops, home = [
        (await provider.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
        for _ in range(2)
    ]
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    owner = (
        await gateway.create_user(UserCreateInput(email=email), ops if owner_at_home else home)
    ).unwrap()
    if not owner_at_home:
        assert await provider.add_user_to_organization(owner.id, ops)
    agent = await docs_agent(gateway, owner.id, ops, ceiling)
    principal = gateway.mint_principal_jwt("service:scheduler", organization_id=ops).unwrap()
    return gateway, owner, (agent.id, principal)


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("at_home", [True, False], ids=["at-home", "member"])
async def test_an_owner_at_home_or_a_member_sponsors_the_agent_at_issue_and_at_validation(
    native_provider_of: Callable[..., Any], road: Callable[..., Any], at_home: bool
) -> None:
    provider = road(native_provider_of)
    gateway, owner, (agent_id, principal) = await _delegation(provider, at_home)
    issued = (await gateway.delegate_to_agent(principal, agent_id, TASK, DOCS)).unwrap()
    assert (await gateway.validate_delegation_token(issued.token)).is_ok

    # Deactivated, the owner stands behind nothing: not what was issued, not what is asked.
    update = UserUpdateInput(is_active=False)
    assert (await gateway.update_user(owner.id, update, owner.organization_id)).is_ok
    refused = await gateway.validate_delegation_token(issued.token)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    again = await gateway.delegate_to_agent(principal, agent_id, TASK, DOCS)
    assert again.error.code == ErrorCode.PERMISSION_DENIED
    assert "no longer stands behind it" in again.error.message


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize(
    ("ceiling", "asked", "issued"),
    [
        ("*:*", "docs:*", False),
        ("*:*", "*:read", False),
        ("*:*", "docs:read", False),
        ("*:*", "*:*", True),
        ("*", "docs:*", True),
        ("docs:*", "docs:read", True),
        ("*:read", "docs:read", True),
        ("docs:read", "docs:*", False),
    ],
)
async def test_what_a_ceiling_covers_is_issued_and_validates_to_the_same_scopes(
    native_provider_of: Callable[..., Any],
    road: Callable[..., Any],
    ceiling: str,
    asked: str,
    issued: bool,
) -> None:
    gateway, _, (agent_id, principal) = await _delegation(
        road(native_provider_of), True, (ceiling,)
    )
    scope = DelegationScope(scopes=[asked])
    answer = await gateway.delegate_to_agent(principal, agent_id, TASK, scope)
    if not issued:
        assert answer.error.code == ErrorCode.SCOPE_ESCALATION_DENIED
        return
    validated = (await gateway.validate_delegation_token(answer.unwrap().token)).unwrap()
    assert validated.scope.scopes == [asked]
    assert validated.chain.effective_scopes() == {asked}
