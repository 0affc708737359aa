"""A gateway over the Stack Auth agent provider, the stand-in and PostgreSQL, end to end."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import AsyncIterator, Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types import (
    AgentRegistration,
    AgentType,
    DelegationScope,
    TaskContext,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider
from tests.support.memory_providers import MemoryAuthProvider
from tests.support.stackauth_standin import Fault, StackAuthStandIn


@pytest.fixture
def tokens(standin: StackAuthStandIn) -> dict[str, str]:
    """Mira administers Docs; Ola administers Ops; each is in no other team."""
    standin.add_team("Docs", "t-docs")
    standin.add_team("Ops", "t-ops")
    standin.add_user("mira@example.com", "Mira Quell", id="u-mira", primary_email_verified=True)
    standin.add_user("ola@example.com", "Ola Berg", id="u-ola")
    standin.add_user("dov@example.com", "Dov Hale", id="u-dov")
    standin.join("t-docs", "u-mira", "$admin", "docs:read", "docs:edit", select=True)
    standin.join("t-docs", "u-dov", "$member", select=True)
    standin.join("t-ops", "u-ola", "$admin", "ops:run", select=True)
    return {"mira": standin.issue_token("u-mira"), "ola": standin.issue_token("u-ola")}


@pytest.fixture
async def gateway(
    make_agent_provider: Callable[..., StackAuthAgentProvider],
) -> AsyncIterator[IAMGateway]:
    made = IAMGateway.from_fullstack_provider(make_agent_provider())
    await made.initialize()
    yield made
    await made.close()


async def test_token_login_and_sessions_per_team(
    gateway: IAMGateway, tokens: dict[str, str]
) -> None:
    login = await gateway.authenticate(TokenCredentials(access_token=tokens["mira"]), "t-docs")
    assert login.is_ok and login.user is not None and login.user.id == "u-mira"
    assert login.token is not None and login.token.access_token == ""
    session = await gateway.validate_session(tokens["mira"], "t-docs")
    assert session.is_ok and session.value.roles == ["admin", "docs:read", "docs:edit"]
    refused = await gateway.validate_session(tokens["mira"], "t-ops")
    assert refused.is_err and refused.error.code == ErrorCode.SESSION_NOT_FOUND
    assert (await gateway.validate_session("not-a-token", "t-docs")).is_err


async def test_users_roles_and_permissions_per_team(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    assert (await gateway.get_user("u-mira", "t-docs")).value.email == "mira@example.com"
    assert (await gateway.get_user_by_email("ola@example.com", "t-ops")).value.id == "u-ola"
    assert (await gateway.get_user_roles("u-mira", "t-docs")).value == [
        "admin",
        "docs:read",
        "docs:edit",
    ]
    assert (await gateway.get_user_roles("u-mira", "t-ops")).value == []
    assert (await gateway.check_permission("u-ola", "ops:run", "t-ops")).value is True
    assert (await gateway.check_permission("u-ola", "ops:run", "t-docs")).value is False
    assert (await gateway.get_user_permissions("u-dov", "t-docs")).value == ["$member"]
    provider = gateway.user_store
    assert provider is not None
    assert await provider.assign_role("u-dov", "editor", "t-docs", caller_id="u-mira") is True
    assert "$editor" in standin.grants[("t-docs", "u-dov")]
    organization = gateway.organization_provider
    assert organization is not None
    assert [org.id for org in await organization.list_organizations()] == ["t-docs", "t-ops"]


async def test_agents_and_delegation_through_the_gateway(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    registered = await gateway.register_agent(
        AgentRegistration(
            name="Gateway Editor",
            agent_type=AgentType.AUTONOMOUS,
            owner_user_id="u-mira",
            operator_org_id="t-docs",
            allowed_scopes=["docs:*"],
        )
    )
    assert registered.is_ok, registered
    agent = registered.value
    provider = gateway.agent_provider
    assert isinstance(provider, StackAuthAgentProvider)
    secret_key = gateway._resolve_secret_key()
    task = TaskContext(id="t-1", purpose="edit the docs")
    delegated = await provider.create_delegation_token_from_stackauth(
        tokens["mira"], agent.id, task, DelegationScope(scopes=["docs:edit"]), secret_key
    )
    assert delegated.is_ok, delegated
    standin.secret_values.add(delegated.value.token)
    checked = await gateway.validate_delegation_token(delegated.value.token)
    assert checked.is_ok and checked.value.agent_id == agent.id
    # Ola administers another team: she cannot hand work to an agent of Docs.
    foreign = await provider.create_delegation_token_from_stackauth(
        tokens["ola"], agent.id, task, DelegationScope(scopes=["docs:edit"]), secret_key
    )
    assert foreign.is_err and foreign.error.code == ErrorCode.PERMISSION_DENIED
    assert (await gateway.revoke_agent(agent.id)).is_ok
    assert (await gateway.validate_delegation_token(delegated.value.token)).is_err
    assert [one.id for one in await gateway.list_agents(organization_id="t-docs")] == []


async def _docs_reader(gateway: IAMGateway, name: str, owner: str) -> Result[AgentIdentity]:
    """An agent of Docs with the ceiling "docs:*", sponsored by ``owner``."""
    return await gateway.register_agent(
        AgentRegistration(
            name=name,
            agent_type=AgentType.WORKER,
            owner_user_id=owner,
            operator_org_id="t-docs",
            allowed_scopes=["docs:*"],
        )
    )


@pytest.mark.parametrize("end", ["leave the team", "delete the user"])
async def test_a_delegation_from_a_stack_auth_token_ends_with_its_user(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str], end: str
) -> None:
    registered = await _docs_reader(gateway, f"Docs Reader ({end})", "u-mira")
    provider = gateway.agent_provider
    assert isinstance(provider, StackAuthAgentProvider)
    delegated = await provider.create_delegation_token_from_stackauth(
        tokens["mira"],
        registered.unwrap().id,
        TaskContext(id="t-1", purpose="read the docs"),
        DelegationScope(scopes=["docs:read"]),
        gateway._resolve_secret_key(),
    )
    token = delegated.unwrap().token
    standin.secret_values.add(token)
    assert (await gateway.validate_delegation_token(token)).is_ok

    if end == "leave the team":
        standin.members["t-docs"].remove("u-mira")
    else:
        del standin.users["u-mira"]
    refused = await gateway.validate_delegation_token(token)
    assert (refused.error.code, refused.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Delegation token refused: the user at the root of its chain ('u-mira') no longer "
        "exists in organisation 't-docs'.",
    )


async def test_an_agent_acts_only_while_its_sponsor_is_a_member_of_its_team(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    agent = (await _docs_reader(gateway, "Dov's Reader", "u-dov")).unwrap()
    provider = gateway.agent_provider
    assert isinstance(provider, StackAuthAgentProvider)

    async def delegate() -> Any:
        return await provider.create_delegation_token_from_stackauth(
            tokens["mira"],
            agent.id,
            TaskContext(id="t-1", purpose="read the docs"),
            DelegationScope(scopes=["docs:read"]),
            gateway._resolve_secret_key(),
        )

    token = (await delegate()).unwrap().token
    standin.secret_values.add(token)
    assert (await gateway.validate_delegation_token(token)).is_ok

    standin.members["t-docs"].remove("u-dov")
    gone = f"'{agent.id}' may not act: its sponsor 'u-dov' no longer stands behind it"
    refused = await gateway.validate_delegation_token(token)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    assert refused.error.message.startswith(f"Agent {gone}")
    assert (await delegate()).error.message.startswith(f"Agent {gone}")
    standin.join("t-docs", "u-dov", "$member")
    assert (await gateway.validate_delegation_token(token)).is_ok


async def _read_by_mira(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str], agent: AgentIdentity
) -> str:
    """A delegation token of Mira's for ``agent`` to read the docs."""
    provider = gateway.agent_provider
    assert isinstance(provider, StackAuthAgentProvider)
    delegated = await provider.create_delegation_token_from_stackauth(
        tokens["mira"],
        agent.id,
        TaskContext(id="t-1", purpose="read the docs"),
        DelegationScope(scopes=["docs:read"]),
        gateway._resolve_secret_key(),
    )
    token = delegated.unwrap().token
    standin.secret_values.add(token)
    return token


@pytest.mark.parametrize(("sponsor", "users"), [("u-mira", 1), ("u-dov", 2)])
async def test_a_chain_s_liveness_reads_its_users_without_their_permissions(
    gateway: IAMGateway,
    standin: StackAuthStandIn,
    tokens: dict[str, str],
    sponsor: str,
    users: int,
) -> None:
    agent = (await _docs_reader(gateway, f"Reader of {sponsor}", sponsor)).unwrap()
    token = await _read_by_mira(gateway, standin, tokens, agent)
    standin.requests.clear()
    assert (await gateway.validate_delegation_token(token)).is_ok
    sent = [seen.raw_path for seen in standin.requests]
    # The organisation, then the root and the sponsor: each one's record and teams, nothing
    # of their permissions.
    assert not [path for path in sent if path.startswith("/api/v1/team-permissions")]
    assert len([path for path in sent if path.startswith("/api/v1/users/")]) == users
    assert len(sent) == 1 + 2 * users


async def test_a_refused_delegation_costs_what_an_accepted_one_costs(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    # More members than a page of the team's listing: a sponsor who left is no member, and
    # Stack Auth says so of the sponsor herself.
    for index in range(120):
        standin.join("t-docs", standin.add_user(f"member-{index:03d}@example.com")["id"])
    agent = (await _docs_reader(gateway, "Dov's Busy Reader", "u-dov")).unwrap()
    token = await _read_by_mira(gateway, standin, tokens, agent)
    standin.requests.clear()
    assert (await gateway.validate_delegation_token(token)).is_ok
    accepted = len(standin.requests)
    standin.members["t-docs"].remove("u-dov")
    standin.requests.clear()
    refused = await gateway.validate_delegation_token(token)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    assert len(standin.requests) <= accepted


async def test_one_team_cannot_change_or_delete_another_teams_user(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    before = dict(standin.users["u-ola"])
    taken = await gateway.update_user(
        "u-ola", UserUpdateInput(email="new@docs.example", is_verified=True), "t-docs"
    )
    assert taken.is_err and taken.error.code == ErrorCode.USER_NOT_FOUND
    store = gateway.user_store
    assert store is not None
    assert await store.delete_user("u-ola", "t-docs") is False
    assert standin.users["u-ola"] == before
    assert standin.seen("PATCH") == standin.seen("DELETE") == []
    # In its own team the same calls change her.
    moved = await gateway.update_user("u-ola", UserUpdateInput(display_name="Ola B."), "t-ops")
    assert moved.is_ok and moved.value.organization_id == "t-ops"
    assert await store.delete_user("u-ola", "t-ops") is True


def provisioning(store: StackAuthAgentProvider, email: str) -> tuple[IAMGateway, str]:
    """A gateway that provisions outside identities just in time into the store, and the
    token of a new outside identity of a vouched ``email``."""
    outside = MemoryAuthProvider()
    identity = outside.add_account(email=email, attributes={"email_verified": True})
    gateway = IAMGateway(auth_provider=outside, user_store=store, enable_jit_provisioning=True)
    return gateway, outside.issue_token(identity.external_id)


async def test_a_first_hybrid_check_provisions_into_the_team_it_names(
    make_agent_provider: Callable[..., StackAuthAgentProvider],
    standin: StackAuthStandIn,
    tokens: dict[str, str],
) -> None:
    gateway, token = provisioning(make_agent_provider(), "newcomer@example.com")
    checks = [await gateway.validate_session_hybrid(token, "t-docs") for _ in range(3)]
    assert [(check.is_ok, check.value.organization_id) for check in checks] == [
        (True, "t-docs")
    ] * 3
    assert len({check.value.id for check in checks}) == 1
    assert checks[0].value.id in standin.members["t-docs"]
    # A team the project does not have gets nobody.
    refused = await gateway.validate_session_hybrid(token, "t-none")
    assert refused.is_err and refused.error.code == ErrorCode.USER_NOT_FOUND
    assert [user["primary_email"] for user in standin.users.values()].count(
        "newcomer@example.com"
    ) == 1


async def test_a_new_user_of_a_team_the_project_lacks_is_refused_as_such(
    gateway: IAMGateway, standin: StackAuthStandIn, tokens: dict[str, str]
) -> None:
    made = await gateway.create_user(UserCreateInput(email="new@example.com"), "t-none")
    assert made.is_err and made.error.code == ErrorCode.ORGANIZATION_NOT_FOUND
    assert "t-none" in made.error.message
    assert standin.seen("POST", "/api/v1/users") == []


async def test_a_first_hybrid_check_given_up_midway_still_provisions_into_the_team(
    make_agent_provider: Callable[..., StackAuthAgentProvider],
    standin: StackAuthStandIn,
    tokens: dict[str, str],
) -> None:
    gateway, token = provisioning(make_agent_provider(), "leaver@example.com")
    coming = f"user-{next(standin._ids) + 1}"  # the id the stand-in gives the next user
    joining = Fault(hold=threading.Event(), times=1)
    standin.fail("POST", f"/api/v1/team-memberships/t-docs/{coming}", joining)
    first = asyncio.create_task(gateway.validate_session_hybrid(token, "t-docs"))
    assert await asyncio.to_thread(joining.holding.wait, 20)
    # The client leaves once the user is made, while she is being made a member.
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    assert joining.hold is not None
    joining.hold.set()
    assert await asyncio.to_thread(joining.handled.wait, 20), "the membership was given up"
    assert coming in standin.members["t-docs"]
    later = await gateway.validate_session_hybrid(token, "t-docs")
    assert later.is_ok and later.value.id == coming
