"""The Stack Auth world for the tables of calls that name records: two teams (a team is an
organisation) on the stand-in served on loopback, the agents in PostgreSQL, the calls naming
the first, the second's user, token and agent the probes."""

from __future__ import annotations

import copy
import secrets
import uuid
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import TokenCredentials
from kavex.core.types.user import User
from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider
from tests.support.native_store import sql
from tests.support.organization_bound_calls import PERMISSION, The, World
from tests.support.stackauth_standin import StackAuthStandIn

__all__ = ["StackAuthWorld", "stackauth_world"]

HERE, THERE = "t-here", "t-there"


@dataclass
class StackAuthWorld(World):
    """Team "t-here", which the calls name, with its administrator and a member; team
    "t-there", whose user holds a role, a permission, a token and an agent."""

    standin: StackAuthStandIn | None = None

    async def snapshot(self, memberships: bool = True) -> Any:
        """What the stand-in keeps of team "t-there" and its user, and the team's agents."""
        standin, provider = self.standin, self.providers[0]
        assert standin is not None
        kept = {
            "user": copy.deepcopy(standin.users.get("u-there")),
            "team": copy.deepcopy(standin.teams.get(THERE)),
            "members": list(standin.members.get(THERE, [])),
            "grants": {key: list(held) for key, held in standin.grants.items() if THERE in key},
            "tokens": sorted(user for user in standin.tokens.values() if user == "u-there"),
            "agents": sorted(
                map(
                    tuple,
                    await sql(
                        provider,
                        "SELECT * FROM agents WHERE operator_org_id = :org",
                        org=THERE,
                    ),
                ),
                key=repr,
            ),
        }
        if memberships:
            kept["teams of the user"] = [
                team for team, members in standin.members.items() if "u-there" in members
            ]
        return kept


@asynccontextmanager
async def stackauth_world(
    provider: StackAuthAgentProvider, standin: StackAuthStandIn
) -> AsyncIterator[StackAuthWorld]:
    """The world of two teams of ``standin``, served by ``provider`` and a gateway over it
    (closed after the block)."""
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    standin.add_team("Here", HERE)
    standin.add_team("There", THERE)
    standin.add_user("boss@here.example", "Boss", id="u-boss", primary_email_verified=True)
    standin.add_user("member@here.example", "Member", id="u-member")
    standin.add_user("there@there.example", "There", id="u-there", primary_email_verified=True)
    standin.join(HERE, "u-boss", "$admin", select=True)
    standin.join(HERE, "u-member", "$member", select=True)
    standin.join(THERE, "u-there", "$member", "$b-role", PERMISSION, select=True)
    token = standin.issue_token("u-there")
    agent = (
        await provider.register_agent(
            AgentRegistration(
                name=f"Bot {secrets.token_hex(4)}",
                agent_type=AgentType.WORKER,
                owner_user_id="u-there",
                operator_org_id=THERE,
            )
        )
    ).unwrap()
    record = await provider.get_user_by_id("u-there", THERE)
    identity = ExternalIdentity(
        provider_type="stackauth", provider_id=provider.provider_id, external_id="u-there"
    )

    def unknown_user() -> str:
        return f"user-{uuid.uuid4().hex[:8]}"

    def unknown_token() -> str:
        return "uat_" + secrets.token_urlsafe(24)

    foreign = {
        The.USER: "u-there",
        The.EMAIL: "there@there.example",
        The.IDENTITY: identity,
        The.USER_RECORD: record,
        The.CREDENTIALS: TokenCredentials(access_token=token),
        The.ACCESS: token,
        The.REFRESH: token,
        The.SESSION: "session-of-there",
        The.ROLE: "b-role",
        The.KEY: "key-of-there",
        The.AGENT: agent.id,
        The.INTEGRATION: "integration-of-there",
        The.ACCOUNT: "acct-there",
    }
    unknowns: dict[The, Callable[[], Any]] = {
        The.USER: unknown_user,
        The.EMAIL: lambda: f"{uuid.uuid4().hex[:10]}@example.com",
        The.IDENTITY: lambda: identity.model_copy(update={"external_id": unknown_user()}),
        The.USER_RECORD: lambda: User(id=unknown_user(), organization_id=THERE),
        The.CREDENTIALS: lambda: TokenCredentials(access_token=unknown_token()),
        The.ACCESS: unknown_token,
        The.REFRESH: unknown_token,
        The.SESSION: lambda: str(uuid.uuid4()),
        The.ROLE: lambda: secrets.token_hex(4),
        The.KEY: lambda: str(uuid.uuid4()),
        The.AGENT: lambda: f"agent:{uuid.uuid4()}",
        The.INTEGRATION: lambda: str(uuid.uuid4()),
        The.ACCOUNT: lambda: str(uuid.uuid4()),
    }
    fixed = {The.ORG: HERE, The.CALLER: "u-boss", The.HOME_USER: "u-member"}
    try:
        yield StackAuthWorld(
            "Stack Auth", gateway, (provider,), fixed, foreign, unknowns, standin=standin
        )
    finally:
        await gateway.close()
