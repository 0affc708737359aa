"""Native agents through the gateway on a real PostgreSQL store: registration, status changes
and their races, listing, and the issue and check of delegation tokens."""

from __future__ import annotations

import asyncio
import secrets
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import ValidationError
from sqlalchemy import delete, select, text, update

from kavex.core.exceptions import ProviderError
from kavex.core.gateway import IAMGateway
from kavex.core.protocols.agent import AgentProvider
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from kavex.core.types.delegation import DelegationScope, PrincipalType, TaskContext
from kavex.core.types.result import ErrorCode
from kavex.providers.native.mixins.agent import NativeAgentMixin, PostgreSQLAgentMixin
from kavex.providers.native.models import AgentModel
from tests.support.contracts import assert_satisfies
from tests.support.native_owners import Owners
from tests.support.native_store import add_member

SECRET = secrets.token_urlsafe(32)
TASK = TaskContext(id="t-1", purpose="triage mail")


@pytest.fixture
def provider(make_native_provider: Any) -> Any:
    return make_native_provider(NativeAgentMixin)


@pytest.fixture
def gateway(provider: Any) -> IAMGateway:
    return IAMGateway(agent_provider=provider, secret_key=SECRET)


def registration(owners: Owners, name: str = "Mail Bot", **fields: Any) -> AgentRegistration:
    values: dict[str, Any] = {
        "agent_type": AgentType.WORKER,
        "owner_user_id": owners.user_a,
        "operator_org_id": owners.org_a,
        "allowed_scopes": ["mail:*", "docs:read"],
    }
    values.update(fields)
    return AgentRegistration(name=name, **values)


async def register(
    gateway: IAMGateway, owners: Owners, name: str = "Mail Bot", **fields: Any
) -> AgentIdentity:
    result = await gateway.register_agent(registration(owners, name, **fields))
    return result.value


def session_token(
    user: str, org: Any = None, lifetime: timedelta | None = timedelta(hours=1), **claims: Any
) -> str:
    payload: dict[str, Any] = {"sub": user, **claims}
    if org is not None:
        payload["org_id"] = org
    if lifetime is not None:
        payload["exp"] = int((datetime.now(timezone.utc) + lifetime).timestamp())
    return jwt.encode(payload, SECRET, algorithm="HS256")


async def stored(provider: Any, agent_id: str) -> AgentModel:
    async with provider._session_factory() as session:
        model = await session.scalar(select(AgentModel).where(AgentModel.id == agent_id))
        assert model is not None
        return model


def test_frame(provider: Any) -> None:
    assert PostgreSQLAgentMixin is NativeAgentMixin
    assert_satisfies(provider, AgentProvider)


@pytest.mark.parametrize(
    ("name", "slug"),
    [
        ("  Invoice Bot  ", "invoice-bot"),
        ("Data/ML Agent 2.0", "dataml-agent-20"),
        ("a - b", "a-b"),
        ("snake_case name", "snake_case-name"),
        ("one\ttwo\nthree", "one-two-three"),
        ("--Edge--Case--", "-edge-case-"),
        ("Bot !", "bot-"),
        ("Ärger Bot", "ärger-bot"),
        ("Crème Brûlée", "crème-brûlée"),
        ("!!!", ""),
        ("", ""),
    ],
)
def test_slugs(name: str, slug: str) -> None:
    assert NativeAgentMixin._slugify(name) == slug


# Registration and look-up


async def test_registration(gateway: IAMGateway, provider: Any, owners: Owners) -> None:
    agent = await register(
        gateway, owners, "Mail Bot", model="m-1", metadata={"tier": "gold"}, max_delegation_depth=5
    )
    assert agent.id == f"agent:{owners.org_a}:mail-bot"
    assert (agent.status, agent.model, agent.max_delegation_depth) == (AgentStatus.ACTIVE, "m-1", 5)
    assert (agent.allowed_scopes, agent.metadata) == (["mail:*", "docs:read"], {"tier": "gold"})
    # Times come back as UTC although the database's zone is far from it.
    assert agent.created_at is not None
    assert abs(agent.created_at - datetime.now(timezone.utc)) < timedelta(minutes=5)
    assert (agent.updated_at, agent.revoked_at) == (None, None)
    row = await stored(provider, agent.id)
    assert (row.allowed_scopes_json, row.metadata_json) == (
        '["mail:*", "docs:read"]',
        '{"tier": "gold"}',
    )
    bare = await register(gateway, owners, "!!!", allowed_scopes=[])
    assert bare.id == f"agent:{owners.org_a}:"
    assert (await stored(provider, bare.id)).allowed_scopes_json is None
    long_name = "x" * 80
    assert (await register(gateway, owners, long_name)).id == f"agent:{owners.org_a}:{'x' * 60}"


async def test_registration_conflicts(gateway: IAMGateway, provider: Any, owners: Owners) -> None:
    await register(gateway, owners, "Mail Bot")
    again = await gateway.register_agent(registration(owners, "Mail Bot"))
    assert (again.error.code, again.error.message, again.error.details) == (
        ErrorCode.AGENT_ALREADY_EXISTS,
        f"Agent 'Mail Bot' already exists in org '{owners.org_a}'.",
        {},
    )
    clash = await gateway.register_agent(registration(owners, "mail bot!"))
    assert (clash.error.code, clash.error.message) == (
        ErrorCode.AGENT_ALREADY_EXISTS,
        "Agent 'mail bot!' conflicts with existing record.",
    )
    await add_member(provider, owners.user_a, owners.org_b)  # so it may own agents there
    elsewhere = await register(gateway, owners, "Mail Bot", operator_org_id=owners.org_b)
    assert elsewhere.id == f"agent:{owners.org_b}:mail-bot"
    orphan = await gateway.register_agent(registration(owners, "Ghost", owner_user_id="nobody"))
    assert (orphan.error.code, orphan.error.details) == (
        ErrorCode.USER_NOT_FOUND,
        {"user_id": "nobody"},
    )
    assert orphan.error.message.startswith(
        f"User 'nobody' not found in organization '{owners.org_a}'"
    )


async def test_concurrent_registrations_of_one_name(gateway: IAMGateway, owners: Owners) -> None:
    twin = registration(owners, "Twin")
    results = await asyncio.gather(*(gateway.register_agent(twin) for _ in range(4)))
    assert sum(r.is_ok for r in results) == 1
    assert {r.error.code for r in results if r.is_err} == {ErrorCode.AGENT_ALREADY_EXISTS}


async def test_get_agent(gateway: IAMGateway, provider: Any, owners: Owners) -> None:
    agent = await register(gateway, owners)
    assert (await provider.get_agent(agent.id)) == agent
    assert (await provider.get_agent(agent.id, owners.org_a)) == agent
    assert await provider.get_agent(agent.id, owners.org_b) is None
    assert await provider.get_agent(agent.id, "") is None
    assert await provider.get_agent("agent:nope:nope") is None


@pytest.mark.parametrize(
    "columns", [{"status": "lost"}, {"allowed_scopes_json": "not json"}, {"metadata_json": "[1]"}]
)
async def test_a_damaged_row_is_a_provider_error(
    gateway: IAMGateway, provider: Any, owners: Owners, columns: dict[str, Any]
) -> None:
    agent = await register(gateway, owners)
    async with provider._session_factory() as session:
        await session.execute(update(AgentModel).where(AgentModel.id == agent.id).values(**columns))
        await session.commit()
    try:
        with pytest.raises(ProviderError, match=f"The stored agent '{agent.id}' cannot be read"):
            await provider.get_agent(agent.id)
    finally:
        async with provider._session_factory() as session:
            await session.execute(delete(AgentModel).where(AgentModel.id == agent.id))
            await session.commit()


# Status changes


async def test_status_changes(gateway: IAMGateway, provider: Any, owners: Owners) -> None:
    agent = await register(gateway, owners)
    assert (await gateway.reactivate_agent(agent.id)).is_ok
    assert (await stored(provider, agent.id)).updated_at is None  # nothing written
    assert (await gateway.suspend_agent(agent.id, owners.org_a)).is_ok
    assert (await gateway.suspend_agent(agent.id)).is_ok
    assert (await provider.get_agent(agent.id)).status == AgentStatus.SUSPENDED
    assert (await gateway.reactivate_agent(agent.id)).is_ok
    active = await stored(provider, agent.id)
    assert (active.status, active.revoked_at) == ("active", None)

    assert (await gateway.revoke_agent(agent.id)).is_ok
    first = await stored(provider, agent.id)
    assert first.status == "revoked" and first.revoked_at == first.updated_at is not None
    for change, verb in (
        (gateway.suspend_agent, "suspended"),
        (gateway.reactivate_agent, "reactivated"),
    ):
        refused = await change(agent.id)
        assert (refused.error.code, refused.error.message) == (
            ErrorCode.AGENT_REVOKED,
            f"Agent '{agent.id}' is revoked and cannot be {verb}.",
        )
    assert (await stored(provider, agent.id)).updated_at == first.updated_at
    assert (await gateway.revoke_agent(agent.id)).is_ok
    assert (await stored(provider, agent.id)).revoked_at >= first.revoked_at


@pytest.mark.parametrize("operation", ["revoke_agent", "suspend_agent", "reactivate_agent"])
async def test_status_changes_of_a_missing_or_foreign_agent(
    gateway: IAMGateway, provider: Any, owners: Owners, operation: str
) -> None:
    agent = await register(gateway, owners)
    for agent_id, org in ((agent.id, owners.org_b), (agent.id, ""), ("agent:x:y", None)):
        result = await getattr(provider, operation)(agent_id, org)
        assert (result.error.code, result.error.message, result.error.details) == (
            ErrorCode.AGENT_NOT_FOUND,
            f"Agent '{agent_id}' not found.",
            {},
        )
    assert (await provider.get_agent(agent.id)).status == AgentStatus.ACTIVE


async def _wait_for_a_blocked_update(provider: Any) -> None:
    """Until some other connection of this database waits on a row lock."""
    for _ in range(500):
        async with provider._session_factory() as session:
            waiting = await session.scalar(
                text(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND wait_event_type = 'Lock' AND query LIKE 'UPDATE%agents%'"
                )
            )
        if waiting:
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the status change never reached its update")


@pytest.mark.parametrize(
    ("operation", "start"), [("suspend_agent", "active"), ("reactivate_agent", "suspended")]
)
async def test_a_revocation_committed_meanwhile_is_never_undone(
    gateway: IAMGateway, provider: Any, owners: Owners, operation: str, start: str
) -> None:
    agent = await register(gateway, owners)
    if start == "suspended":
        await gateway.suspend_agent(agent.id)
    # Another process holds the row and revokes the agent while the change is under way.
    async with provider._session_factory() as revoker:
        await revoker.execute(select(AgentModel).where(AgentModel.id == agent.id).with_for_update())
        change = asyncio.create_task(getattr(gateway, operation)(agent.id))
        await _wait_for_a_blocked_update(provider)
        await revoker.execute(
            update(AgentModel)
            .where(AgentModel.id == agent.id)
            .values(status="revoked", revoked_at=datetime(2030, 1, 1))
        )
        await revoker.commit()
    result = await change
    assert result.error.code == ErrorCode.AGENT_REVOKED
    assert (await provider.get_agent(agent.id)).status == AgentStatus.REVOKED


# Listing


async def test_listing(gateway: IAMGateway, provider: Any, owners: Owners) -> None:
    first = await register(gateway, owners, "One", agent_type=AgentType.TOOL)
    second = await register(gateway, owners, "Two")
    revoked = await register(gateway, owners, "Three", agent_type=AgentType.TOOL)
    await add_member(provider, owners.user_a, owners.org_b)  # so it may own agents there
    other = await register(gateway, owners, "Four", operator_org_id=owners.org_b)
    await gateway.revoke_agent(revoked.id)

    def ids(agents: list[AgentIdentity]) -> list[str]:
        return [a.id for a in agents]

    assert ids(await gateway.list_agents(owners.org_a)) == [first.id, second.id]
    assert ids(await gateway.list_agents(owners.org_a, include_revoked=True)) == [
        first.id,
        second.id,
        revoked.id,
    ]
    assert ids(
        await gateway.list_agents(owners.org_a, agent_type=AgentType.TOOL, include_revoked=True)
    ) == [first.id, revoked.id]
    assert ids(
        await gateway.list_agents(owner_user_id=owners.user_a, organization_id=owners.org_b)
    ) == [other.id]
    everyone = ids(await provider.list_agents())
    assert {first.id, second.id, other.id} <= set(everyone) and revoked.id not in everyone
    assert await gateway.list_agents("") == []


# Delegation tokens


async def test_a_user_delegates_to_an_agent(
    gateway: IAMGateway, provider: Any, owners: Owners
) -> None:
    agent = await register(gateway, owners)
    principal = session_token(
        owners.user_a, owners.org_a, lifetime=timedelta(minutes=10), email="ada@example.com"
    )
    result = await gateway.delegate_to_agent(
        principal, agent.id, TASK, DelegationScope(scopes=["mail:read"])
    )
    issued = result.value
    assert [(link.principal_id, link.principal_type) for link in issued.chain.links] == [
        (owners.user_a, PrincipalType.USER),
        (agent.id, PrincipalType.AGENT),
    ]
    assert issued.chain.links[0].profile == {"email": "ada@example.com"}
    assert (issued.chain.task_id, issued.chain.max_depth, issued.agent_id) == ("t-1", 5, agent.id)
    assert issued.issued_at == issued.chain.links[1].delegated_at
    # The token ends with its principal's session, not an hour later.
    assert issued.expires_at - issued.issued_at <= timedelta(minutes=10)

    checked = await gateway.validate_delegation_token(issued.token)
    assert checked.is_ok
    assert (checked.value.agent_id, checked.value.scope.scopes, checked.value.task.id) == (
        agent.id,
        ["mail:read"],
        "t-1",
    )
    assert checked.value.expires_at == issued.expires_at.replace(microsecond=0)


async def test_issue_refusals(gateway: IAMGateway, owners: Owners) -> None:
    deep_limit = await register(gateway, owners, max_delegation_depth=1)
    agent = await register(gateway, owners, "Helper")
    principal = session_token(owners.user_a, owners.org_a)

    async def refused(
        target: str,
        scopes: list[str],
        principal_scope: DelegationScope | None = None,
        **options: Any,
    ) -> tuple[ErrorCode, str]:
        result = await gateway.delegate_to_agent(
            principal, target, TASK, DelegationScope(scopes=scopes, **options), principal_scope
        )
        return result.error.code, result.error.message

    assert await refused(deep_limit.id, ["mail:read"]) == (
        ErrorCode.DELEGATION_DEPTH_EXCEEDED,
        "Delegation depth 2 exceeds agent max 1.",
    )
    assert await refused(agent.id, ["calendar:read", "files:read"]) == (
        ErrorCode.SCOPE_ESCALATION_DENIED,
        "Scope 'calendar:read' exceeds agent's allowed_scopes ceiling.",
    )
    code, message = await refused(agent.id, ["mail:send"], DelegationScope(scopes=["docs:read"]))
    assert code == ErrorCode.SCOPE_ESCALATION_DENIED
    assert message.startswith("Scope escalation denied: ")
    code, message = await refused("agent:nope:nope", ["mail:read"])
    assert code == ErrorCode.AGENT_NOT_FOUND and message.startswith(
        "Agent 'agent:nope:nope' not found."
    )
    # The record refuses a lifetime beyond the calendar; one built past its checks is refused too.
    with pytest.raises(ValidationError):
        DelegationScope(scopes=[], expires_in_seconds=10**15)
    unchecked = DelegationScope.model_construct(scopes=[], expires_in_seconds=10**15)
    beyond = await gateway.delegate_to_agent(principal, agent.id, TASK, unchecked)
    assert beyond.error.code == ErrorCode.VALIDATION_ERROR
    empty = await gateway.delegate_to_agent(principal, agent.id, TASK, DelegationScope(scopes=[]))
    assert empty.is_ok

    await gateway.revoke_agent(agent.id)
    assert await refused(agent.id, ["calendar:read"]) == (
        ErrorCode.AGENT_REVOKED,
        f"Agent '{agent.id}' has been revoked.",
    )
    bad = await gateway.delegate_to_agent(
        "not-a-token", "agent:nope:nope", TASK, DelegationScope(scopes=[])
    )
    assert bad.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


async def test_a_supplied_agent_record(gateway: IAMGateway, owners: Owners) -> None:
    agent = await register(gateway, owners)
    principal = session_token(owners.user_a, owners.org_a)
    scope = DelegationScope(scopes=["mail:read"])

    async def delegate(record: AgentIdentity) -> Any:
        return await gateway.delegate_to_agent(principal, record.id, TASK, scope, agent=record)

    external = agent.model_copy(update={"id": "agent:external:bot"})
    assert (await delegate(external)).is_ok  # not in the registry, and not needed there
    mismatch = await gateway.delegate_to_agent(principal, agent.id, TASK, scope, agent=external)
    assert mismatch.error.code == ErrorCode.CONFIGURATION_ERROR
    suspended = external.model_copy(update={"status": AgentStatus.SUSPENDED})
    assert (await delegate(suspended)).error.code == ErrorCode.AGENT_SUSPENDED
    foreign = external.model_copy(update={"operator_org_id": owners.org_b})
    assert (await delegate(foreign)).error.code == ErrorCode.PERMISSION_DENIED
    # For a registered agent the registry's record holds, whatever the supplied one says.
    for record in (
        agent.model_copy(update={"status": AgentStatus.SUSPENDED}),
        agent.model_copy(update={"operator_org_id": owners.org_b}),
    ):
        assert (await delegate(record)).is_ok


async def test_the_target_agent_belongs_to_the_principals_organisation(
    gateway: IAMGateway, owners: Owners
) -> None:
    agent = await register(gateway, owners)
    scope = DelegationScope(scopes=["mail:read"])
    foreign = await gateway.delegate_to_agent(
        session_token(owners.user_a, owners.org_b), agent.id, TASK, scope
    )
    assert foreign.error.code == ErrorCode.PERMISSION_DENIED
    assert (
        await gateway.delegate_to_agent(
            session_token(owners.user_a, owners.org_a), agent.id, TASK, scope
        )
    ).is_ok
    # A minted principal token reaches the agents of the organisation it names, and without
    # one no agent of an organisation.
    minted = gateway.mint_principal_jwt(owners.user_a, organization_id=owners.org_a).value
    assert (await gateway.delegate_to_agent(minted, agent.id, TASK, scope)).is_ok
    unbound = gateway.mint_principal_jwt(owners.user_a).value
    refused = await gateway.delegate_to_agent(unbound, agent.id, TASK, scope)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    odd = await gateway.delegate_to_agent(session_token(owners.user_a, 7), agent.id, TASK, scope)
    assert odd.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


async def test_sub_delegation_needs_an_active_delegating_agent(
    gateway: IAMGateway, provider: Any, owners: Owners
) -> None:
    orchestrator = await register(
        gateway,
        owners,
        "Orchestrator",
        agent_type=AgentType.ORCHESTRATOR,
        allowed_scopes=["mail:*"],
    )
    worker = await register(gateway, owners, "Worker", allowed_scopes=["mail:read"])
    await add_member(provider, owners.user_a, owners.org_b)  # so it may own agents there
    stranger = await register(
        gateway, owners, "Stranger", operator_org_id=owners.org_b, allowed_scopes=["mail:read"]
    )
    first = await gateway.delegate_to_agent(
        session_token(owners.user_a, owners.org_a),
        orchestrator.id,
        TASK,
        DelegationScope(scopes=["mail:*"]),
    )
    parent = first.value.token
    scope = DelegationScope(scopes=["mail:read"])

    second = await gateway.delegate_to_agent(parent, worker.id, TASK, scope)
    assert [link.principal_id for link in second.value.chain.links] == [
        owners.user_a,
        orchestrator.id,
        worker.id,
    ]
    other_task = await gateway.delegate_to_agent(
        parent, worker.id, TaskContext(id="t-2", purpose="p"), scope
    )
    assert (other_task.error.code, other_task.error.message) == (
        ErrorCode.TASK_BINDING_VIOLATION,
        "Token bound to task 't-1', cannot delegate for task 't-2'.",
    )
    # The organisation the chain began in holds for the whole chain.
    assert (
        await gateway.delegate_to_agent(parent, stranger.id, TASK, scope)
    ).error.code == ErrorCode.PERMISSION_DENIED

    await gateway.suspend_agent(orchestrator.id)
    suspended = await gateway.delegate_to_agent(parent, worker.id, TASK, scope)
    assert (suspended.error.code, suspended.error.message) == (
        ErrorCode.AGENT_SUSPENDED,
        f"Delegating agent '{orchestrator.id}' is suspended.",
    )
    await gateway.revoke_agent(orchestrator.id)
    revoked = await gateway.delegate_to_agent(parent, worker.id, TASK, scope)
    assert revoked.error.code == ErrorCode.AGENT_REVOKED


async def test_a_revoked_agents_token_is_refused_at_once(
    gateway: IAMGateway, provider: Any, owners: Owners
) -> None:
    agent = await register(gateway, owners)
    issued = await gateway.delegate_to_agent(
        session_token(owners.user_a, owners.org_a),
        agent.id,
        TASK,
        DelegationScope(scopes=["mail:read"]),
    )
    token = issued.value.token
    assert (await gateway.validate_delegation_token(token)).is_ok
    await gateway.revoke_agent(agent.id)
    refused = await gateway.validate_delegation_token(token)
    assert refused.error.code == ErrorCode.AGENT_REVOKED
    # The provider's own check is stateless: the registry is the gateway's to consult.
    assert (await provider.validate_delegation_token(token, SECRET)).is_ok


def _signed(claims: dict[str, Any], key: str = SECRET) -> str:
    return jwt.encode(claims, key, algorithm="HS256")


def _claims(**changes: Any) -> dict[str, Any]:
    now = int(datetime.now(timezone.utc).timestamp())
    claims: dict[str, Any] = {
        "sub": "agent:o:a",
        "aud": "kavex",
        "iss": "kavex",
        "iat": now,
        "exp": now + 600,
    }
    claims.update(changes)
    return {name: value for name, value in claims.items() if value is not None}


@pytest.mark.parametrize(
    ("make_token", "code", "message"),
    [
        (
            lambda: _signed(_claims(exp=1)),
            ErrorCode.DELEGATION_TOKEN_EXPIRED,
            "Delegation token expired.",
        ),
        (
            lambda: _signed(_claims(), "another-key-another-key-another-key"),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(aud="elsewhere")),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(exp=None)),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(delegation_chain=[{"principal_id": "u"}])),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(iat=10**20)),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(exp=10**15)),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (
            lambda: _signed(_claims(task_id=5)),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: ",
        ),
        (lambda: "not.a.token", ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid delegation token: "),
    ],
)
async def test_token_refusals(
    provider: Any, make_token: Callable[[], str], code: ErrorCode, message: str
) -> None:
    # Signed when the test runs: a token made at collection could expire before a long run
    # reaches it.
    result = await provider.validate_delegation_token(make_token(), SECRET)
    assert result.error.code == code and result.error.message.startswith(message)


async def test_sparse_claims_read_with_their_defaults(provider: Any) -> None:
    result = await provider.validate_delegation_token(_signed(_claims(sub=None, iat=0)), SECRET)
    checked = result.value
    assert (
        checked.agent_id,
        checked.task.id,
        checked.task.purpose,
        checked.task.data_sensitivity,
    ) == ("", "", "", "standard")
    assert (
        checked.chain.links,
        checked.chain.task_id,
        checked.scope.scopes,
        checked.scope.max_actions,
    ) == ([], "", [], None)
    assert checked.issued_at == datetime(1970, 1, 1, tzinfo=timezone.utc)


_JSON = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3)
    ),
    max_leaves=8,
)
_CLAIM_NAMES = st.sampled_from(
    [
        "sub",
        "iat",
        "task_id",
        "task_purpose",
        "data_sensitivity",
        "scope",
        "resource_constraints",
        "max_actions",
        "delegation_chain",
    ]
)


@settings(
    max_examples=60,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(changes=st.dictionaries(_CLAIM_NAMES, _JSON, max_size=4))
async def test_any_signed_claims_are_answered(provider: Any, changes: dict[str, Any]) -> None:
    result = await provider.validate_delegation_token(_signed(_claims(**changes) | changes), SECRET)
    assert result.is_ok or result.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


@pytest.mark.parametrize("agent_id", ["\x00", "agent\x00", "\ud800"])
@pytest.mark.parametrize("change", ["revoke_agent", "suspend_agent", "reactivate_agent"])
async def test_status_change_of_an_unstorable_id_is_a_result_error(
    make_native_provider, change: str, agent_id: str
) -> None:
    provider = make_native_provider(NativeAgentMixin)
    result = await getattr(provider, change)(agent_id)
    assert result.is_err
    assert result.error.code == ErrorCode.VALIDATION_ERROR
