"""Delegation chains on a native store, for the tests of the web edges: one of each of two
organisations, and one whose agent's ceiling and sponsor the tests change."""

from __future__ import annotations

import json
import uuid
from dataclasses import dataclass

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig
from tests.support.native_store import sql

TASK = TaskContext(id="read-docs", purpose="read the documents")
DOCS = DelegationScope(scopes=["docs:read"], resource_constraints={"project": "alpha"})


@dataclass(frozen=True)
class Chains:
    """Two organisations and, for each, a delegation token from one of its users to one of
    its agents, granting "docs:read" on project "alpha"."""

    home: str
    other: str
    tokens: dict[str, str]


def native_gateway(config: NativeConfig) -> IAMGateway:
    return IAMGateway.from_fullstack_provider(NativeProvider(config))


async def _organization_with_agent(
    gateway: IAMGateway, name: str, agent_name: str, ceiling: list[str]
) -> tuple[str, str, AgentIdentity]:
    """A new organisation, a user of it and an agent of it she sponsors."""
    provider = gateway.organization_provider
    assert provider is not None
    org = await provider.create_organization(
        OrganizationCreateInput(name=f"{name} {uuid.uuid4().hex[:8]}")
    )
    user = (await gateway.create_user(UserCreateInput(), org.id)).unwrap()
    registration = AgentRegistration(
        name=agent_name,
        agent_type=AgentType.WORKER,
        owner_user_id=user.id,
        operator_org_id=org.id,
        allowed_scopes=ceiling,
    )
    return org.id, user.id, (await gateway.register_agent(registration)).unwrap()


async def seed_chains(config: NativeConfig) -> Chains:
    gateway = native_gateway(config)
    await gateway.initialize()
    try:
        tokens = {}
        for name in ("home", "other"):
            org_id, user_id, agent = await _organization_with_agent(
                gateway, f"Docs {name}", "reader", ["docs:*"]
            )
            principal = gateway.mint_principal_jwt(user_id, organization_id=org_id).unwrap()
            delegated = await gateway.delegate_to_agent(principal, agent.id, TASK, DOCS)
            tokens[org_id] = delegated.unwrap().token
        home, other = tokens
        return Chains(home, other, tokens)
    finally:
        await gateway.close()


@dataclass(frozen=True)
class Sponsored:
    """An organisation whose user sponsors an agent with the ceiling "docs:read" and
    "docs:write", and the token of another user of it delegating both to that agent."""

    organization: str
    owner: str
    agent: str
    token: str


async def seed_sponsored(config: NativeConfig) -> Sponsored:
    gateway = native_gateway(config)
    await gateway.initialize()
    try:
        both = ["docs:read", "docs:write"]
        org_id, owner_id, agent = await _organization_with_agent(
            gateway, "Sponsored", "writer", both
        )
        delegator = (await gateway.create_user(UserCreateInput(), org_id)).unwrap()
        principal = gateway.mint_principal_jwt(delegator.id, organization_id=org_id).unwrap()
        scope = DelegationScope(scopes=both)
        delegated = (await gateway.delegate_to_agent(principal, agent.id, TASK, scope)).unwrap()
        return Sponsored(org_id, owner_id, agent.id, delegated.token)
    finally:
        await gateway.close()


async def change_store(config: NativeConfig, statement: str, **params: object) -> None:
    """Run one statement on the store, as an operator changing a row would."""
    provider = NativeProvider(config)
    try:
        await sql(provider, statement, **params)
    finally:
        await provider.close()


async def set_ceiling(config: NativeConfig, agent_id: str, ceiling: list[str]) -> None:
    await change_store(
        config,
        "UPDATE agents SET allowed_scopes_json = :ceiling WHERE id = :id",
        ceiling=json.dumps(ceiling),
        id=agent_id,
    )


async def set_user_active(config: NativeConfig, user_id: str, active: bool) -> None:
    await change_store(
        config, "UPDATE users SET is_active = :active WHERE id = :id", active=active, id=user_id
    )
