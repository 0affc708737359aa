"""Delegation chains of two organisations on a native store, for the tests of the web edges."""

from __future__ import annotations

import uuid
from dataclasses import dataclass

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig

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


async def seed_chains(config: NativeConfig) -> Chains:
    gateway = native_gateway(config)
    await gateway.initialize()
    try:
        provider = gateway.organization_provider
        assert provider is not None
        tokens = {}
        for name in ("home", "other"):
            org = await provider.create_organization(
                OrganizationCreateInput(name=f"Docs {name} {uuid.uuid4().hex[:8]}")
            )
            user = (await gateway.create_user(UserCreateInput(), org.id)).unwrap()
            registration = AgentRegistration(
                name="reader",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=org.id,
                allowed_scopes=["docs:*"],
            )
            agent = (await gateway.register_agent(registration)).unwrap()
            principal = gateway.mint_principal_jwt(user.id, organization_id=org.id).unwrap()
            delegated = await gateway.delegate_to_agent(principal, agent.id, TASK, DOCS)
            tokens[org.id] = delegated.unwrap().token
        home, other = tokens
        return Chains(home, other, tokens)
    finally:
        await gateway.close()
