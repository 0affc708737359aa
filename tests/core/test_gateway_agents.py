"""Agent registry operations, delegation, principal tokens and the signing key."""

from __future__ import annotations

import asyncio
from datetime import datetime, timezone
from types import SimpleNamespace
from typing import Any

import jwt
import pydantic
import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.constraint_validators import (
    identity_constraint_validator,
    string_equality_validator,
)
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.gateway import agents as agents_module
from kavex.core.protocols import AgentProvider
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.audit import AuditEventType
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.result import ErrorCode, Result
from tests.support.call_log import CallLog
from tests.support.functions_run import functions_run
from tests.support.hostile import json_values, nested
from tests.support.memory_providers import (
    FullstackWithPublishedAgents,
    MemoryAgentProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)
from tests.support.replacements import FORMS, replaced, suspended

ORG = "org-1"
KEY = "a-test-signing-key-of-thirty-two-chars"
TASK = TaskContext(id="task-1", purpose="summarise the inbox")
SCOPE = DelegationScope(scopes=["docs:read"])
STATUS_CHANGE = (
    "No agent provider configured: changing an agent's status needs IAMGateway(agent_provider=...)."
)
NO_KEY = (
    "No secret_key configured. Provide secret_key to IAMGateway, or use a session/agent "
    "provider whose config exposes secret_key."
)


def registration(name: str = "summariser", **fields: Any) -> AgentRegistration:
    return AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id="user-1",
        operator_org_id=ORG,
        allowed_scopes=["docs:read", "docs:write"],
        **fields,
    )


class Agents:
    def __init__(self, handlers: bool = True, **gateway_args: Any) -> None:
        self.memory = MemoryAgentProvider()
        self.provider = CallLog(self.memory)
        self.audit = RecordingAuditHandler()
        self.gateway = IAMGateway(
            agent_provider=self.provider,
            secret_key=gateway_args.pop("secret_key", KEY),
            audit_config=AuditConfig(handlers=[self.audit] if handlers else []),
            **gateway_args,
        )

    async def agent(self, name: str = "summariser", **fields: Any) -> AgentIdentity:
        registered = await self.memory.register_agent(registration(name, **fields))
        return registered.value

    def principal(self, sub: str = "user-1") -> str:
        return self.gateway.mint_principal_jwt(sub).value


# Registry


@pytest.mark.parametrize(
    ("operation", "args", "message"),
    [
        (
            "register_agent",
            (registration(),),
            "No agent provider configured: registering agents needs "
            "IAMGateway(agent_provider=...).",
        ),
        ("revoke_agent", ("agent-1",), STATUS_CHANGE),
        ("suspend_agent", ("agent-1",), STATUS_CHANGE),
        ("reactivate_agent", ("agent-1", ORG), STATUS_CHANGE),
        (
            "delegate_to_agent",
            ("t", "agent-1", TASK, SCOPE),
            "No agent provider configured: creating delegation tokens needs "
            "IAMGateway(agent_provider=...).",
        ),
        (
            "validate_delegation_token",
            ("t",),
            "No agent provider configured: validating delegation tokens needs "
            "IAMGateway(agent_provider=...).",
        ),
    ],
)
async def test_without_an_agent_provider_each_operation_says_so(
    operation: str, args: tuple[Any, ...], message: str
) -> None:
    audit = RecordingAuditHandler()
    gateway = IAMGateway(user_store=MemoryUserStore(), audit_config=AuditConfig(handlers=[audit]))
    result = await getattr(gateway, operation)(*args)
    assert (result.error.code, result.error.message) == (ErrorCode.NO_AGENT_PROVIDER, message)
    assert audit.events == []


async def test_registration_is_audited_with_the_agents_organisation() -> None:
    agents = Agents()
    result = await agents.gateway.register_agent(registration())
    assert result.is_ok
    agent = result.value
    [event] = agents.audit.events
    assert (event.event_type, event.resource_id, event.organization_id, event.user_id) == (
        AuditEventType.AGENT_REGISTERED,
        agent.id,
        ORG,
        "user-1",
    )
    assert event.message == f"Agent 'summariser' ({agent.id}) registered by user user-1"

    duplicate = await agents.gateway.register_agent(registration())
    assert duplicate.error.code is ErrorCode.AGENT_ALREADY_EXISTS
    assert len(agents.audit.events) == 1


@pytest.mark.parametrize(
    ("operation", "event_type", "severity", "message"),
    [
        ("suspend_agent", AuditEventType.AGENT_SUSPENDED, "warning", "Agent {} suspended"),
        ("reactivate_agent", AuditEventType.AGENT_REACTIVATED, "info", "Agent {} reactivated"),
        ("revoke_agent", AuditEventType.AGENT_REVOKED, "warning", "Agent {} revoked (kill switch)"),
    ],
)
async def test_status_changes_are_audited_without_organisation(
    operation: str, event_type: str, severity: str, message: str
) -> None:
    agents = Agents()
    agent = await agents.agent()
    result = await getattr(agents.gateway, operation)(agent.id, ORG)
    assert result.is_ok
    assert agents.provider.only(operation).args == (agent.id, ORG)
    [event] = agents.audit.events
    assert (event.event_type, event.severity, event.resource_id, event.message) == (
        event_type,
        severity,
        agent.id,
        message.format(agent.id),
    )
    assert (event.organization_id, event.user_id, event.details) == (None, None, {})


async def test_a_refused_status_change_comes_back_unchanged_without_event() -> None:
    agents = Agents()
    result = await agents.gateway.suspend_agent("agent-unknown")
    assert result.error.code is ErrorCode.AGENT_NOT_FOUND
    assert agents.provider.only("suspend_agent").args == ("agent-unknown", None)
    assert agents.audit.events == []


async def test_without_handlers_no_event_is_even_built(monkeypatch: pytest.MonkeyPatch) -> None:
    def forbidden(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("an event was built without handlers")

    agents = Agents(handlers=False)
    monkeypatch.setattr(agents_module, "AuditEvent", forbidden)
    monkeypatch.setattr(agents_module, "create_agent_registered_event", forbidden)
    monkeypatch.setattr(agents_module, "create_delegation_created_event", forbidden)
    agent = (await agents.gateway.register_agent(registration())).value
    delegated = await agents.gateway.delegate_to_agent(agents.principal(), agent.id, TASK, SCOPE)
    assert delegated.is_ok
    assert (await agents.gateway.validate_delegation_token("forged")).is_err
    assert (await agents.gateway.revoke_agent(agent.id)).is_ok


async def test_list_agents_passes_every_filter_by_keyword() -> None:
    agents = Agents()
    agent = await agents.agent()
    assert [a.id for a in await agents.gateway.list_agents()] == [agent.id]
    assert agents.provider.only("list_agents").kwargs == {
        "organization_id": None,
        "owner_user_id": None,
        "agent_type": None,
        "include_revoked": False,
    }


# Signing key


def config(secret_key: Any) -> SimpleNamespace:
    return SimpleNamespace(config=SimpleNamespace(secret_key=secret_key))


SESSION_KEY, AGENT_KEY = "session-" + "s" * 32, "agent-" + "a" * 32


@pytest.mark.parametrize(
    ("explicit", "session", "agent", "expected"),
    [
        (KEY, config(SESSION_KEY), config(AGENT_KEY), KEY),
        ("", config(SESSION_KEY), config(AGENT_KEY), SESSION_KEY),
        (None, config(None), config(AGENT_KEY), AGENT_KEY),
        (None, config(""), config(AGENT_KEY), AGENT_KEY),
        (None, config(b"not-text"), config(AGENT_KEY), AGENT_KEY),
        (None, SimpleNamespace(), config(AGENT_KEY), AGENT_KEY),
        (None, SimpleNamespace(config=object()), config(AGENT_KEY), AGENT_KEY),
    ],
    ids=[
        "explicit",
        "empty-explicit",
        "none",
        "empty",
        "not-text",
        "no-config",
        "no-key-attribute",
    ],
)
def test_the_signing_key_is_found_in_order(
    explicit: str | None, session: Any, agent: Any, expected: str
) -> None:
    gateway = IAMGateway(
        user_store=MemoryUserStore(),
        session_provider=session,
        agent_provider=agent,
        secret_key=explicit,
    )
    token = gateway.mint_principal_jwt("user-1").value
    assert jwt.decode(token, expected, algorithms=["HS256"])["sub"] == "user-1"


async def test_without_any_key_nothing_is_signed_or_checked() -> None:
    agents = Agents(secret_key=None)
    for result in (
        agents.gateway.mint_principal_jwt("user-1"),
        await agents.gateway.delegate_to_agent("t", "agent-1", TASK, SCOPE),
        await agents.gateway.validate_delegation_token("t"),
    ):
        assert (result.error.code, result.error.message) == (ErrorCode.CONFIGURATION_ERROR, NO_KEY)
    assert agents.provider.calls == [] and agents.audit.events == []


@pytest.mark.parametrize(
    ("environment", "signs"),
    [
        ({}, False),
        ({"ENV": "production"}, False),
        ({"ENV": "development"}, True),
        ({"ENVIRONMENT": "CI"}, True),
    ],
)
def test_the_built_in_development_key_signs_in_development_only(
    environment: dict[str, str], signs: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv("ENV", raising=False)
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    gateway = IAMGateway(
        user_store=MemoryUserStore(), session_provider=config(DEFAULT_DEV_SECRET_KEY)
    )
    result = gateway.mint_principal_jwt("user-1")
    assert result.is_ok is signs
    if not signs:
        assert result.error.code is ErrorCode.CONFIGURATION_ERROR
        assert "ENV=development" in result.error.message and "secret_key" in result.error.message


def test_principal_tokens_keep_their_own_times_and_subject() -> None:
    gateway = Agents().gateway
    token = gateway.mint_principal_jwt(
        "service:scheduler",
        extra_claims={
            "sub": "admin",
            "exp": 1,
            "iss": "kavex",
            "act": {},
            "task_id": "t",
            "team": "a",
        },
    ).value
    claims = jwt.decode(token, KEY, algorithms=["HS256"])
    assert claims["sub"] == "service:scheduler" and claims["team"] == "a"
    assert 60 <= claims["exp"] - claims["iat"] <= 61
    assert not {"iss", "act", "task_id"} & claims.keys()


# Delegation


async def test_a_delegation_passes_everything_to_the_provider_and_is_audited() -> None:
    agents = Agents(resource_constraint_validator=string_equality_validator)
    agent = await agents.agent()
    result = await agents.gateway.delegate_to_agent(
        agents.principal(), agent.id, TASK, SCOPE, None, agent=agent
    )
    assert result.is_ok
    call = agents.provider.only("create_delegation_token")
    assert call.args == ()
    assert call.kwargs["secret_key"] == KEY
    assert call.kwargs["resource_constraint_validator"] is string_equality_validator
    assert call.kwargs["agent"] is agent and call.kwargs["principal_scope"] is None
    [event] = agents.audit.events
    assert (event.event_type, event.user_id, event.resource_id, event.organization_id) == (
        AuditEventType.DELEGATION_CREATED,
        "user-1",
        agent.id,
        None,
    )
    assert event.details == {"agent_id": agent.id, "task_id": "task-1", "scopes": ["docs:read"]}
    assert event.message == f"Delegation created: user-1 -> {agent.id} for task task-1"


async def test_a_sub_delegation_names_the_parent_agent_as_delegator() -> None:
    agents = Agents()
    parent = await agents.agent("orchestrator")
    child = await agents.agent("worker")
    first = await agents.gateway.delegate_to_agent(
        agents.principal(), parent.id, TASK, DelegationScope(scopes=["docs:read", "docs:write"])
    )
    second = await agents.gateway.delegate_to_agent(first.value.token, child.id, TASK, SCOPE)
    assert second.is_ok and second.value.chain.depth == 3
    assert agents.audit.events[-1].user_id == parent.id
    assert agents.audit.events[-1].details["scopes"] == ["docs:read"]  # requested, not effective


class Answers:
    """An agent provider whose delegation answer is fixed."""

    def __init__(self, answer: Result[Any]) -> None:
        self.answer = answer

    async def create_delegation_token(self, **kwargs: Any) -> Result[Any]:
        return self.answer


def one_link_token() -> DelegationToken:
    now = datetime.now(timezone.utc)
    link = DelegationLink(
        principal_id="agent-1", principal_type=PrincipalType.AGENT, delegated_at=now, scope=SCOPE
    )
    return DelegationToken(
        token="t",
        chain=DelegationChain(links=[link], task_id=TASK.id),
        scope=SCOPE,
        task=TASK,
        issued_at=now,
        expires_at=now,
        agent_id="agent-1",
    )


@pytest.mark.parametrize(
    ("answer", "event_type", "error_code"),
    [
        (Result.ok(one_link_token()), AuditEventType.DELEGATION_CREATED, None),
        (
            Result.err_from_code(ErrorCode.SCOPE_ESCALATION_DENIED, "too wide"),
            AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
            "scope_escalation_denied",
        ),
        (
            Result.err_from_code(ErrorCode.DELEGATION_DEPTH_EXCEEDED, "too deep"),
            AuditEventType.DELEGATION_DEPTH_EXCEEDED,
            "delegation_depth_exceeded",
        ),
        (
            Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "wrong folder"),
            AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED,
            "resource_constraint_violation",
        ),
        (
            Result.err_from_code(ErrorCode.TASK_BINDING_VIOLATION, "other task"),
            AuditEventType.DELEGATION_DENIED,
            "task_binding_violation",
        ),
    ],
)
async def test_each_delegation_outcome_has_its_event(
    answer: Result[Any], event_type: str, error_code: str | None
) -> None:
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        agent_provider=Answers(answer),  # type: ignore[arg-type]
        secret_key=KEY,
        audit_config=AuditConfig(handlers=[audit]),
    )
    result = await gateway.delegate_to_agent("principal", "agent-1", TASK, SCOPE)
    assert result is answer
    [event] = audit.events
    assert (event.event_type, event.error_code, event.resource_id) == (
        event_type,
        error_code,
        "agent-1",
    )
    if answer.is_ok:
        assert event.user_id == "unknown"
    else:
        assert (event.severity, event.message) == (
            "warning",
            f"Delegation denied: {answer.error.message}",
        )
        assert event.details == {"agent_id": "agent-1", "task_id": "task-1"}
        assert event.user_id is None


async def test_a_valid_delegation_token_checks_out_silently() -> None:
    agents = Agents()
    agent = await agents.agent()
    token = (
        await agents.gateway.delegate_to_agent(agents.principal(), agent.id, TASK, SCOPE)
    ).value
    agents.audit.events.clear()
    checked = await agents.gateway.validate_delegation_token(token.token)
    assert checked.is_ok and checked.value.agent_id == agent.id
    assert agents.provider.only("validate_delegation_token").args == (token.token, KEY)
    assert agents.audit.events == []


async def test_a_forged_delegation_token_is_refused_and_audited() -> None:
    agents = Agents()
    forged = jwt.encode(
        {"sub": "agent-1", "exp": 9999999999}, "another-key-" * 3, algorithm="HS256"
    )
    result = await agents.gateway.validate_delegation_token(forged)
    assert result.is_err
    [event] = agents.audit.events
    assert (event.event_type, event.severity, event.error_code) == (
        AuditEventType.DELEGATION_VALIDATION_FAILED,
        "warning",
        result.error.code.value,
    )
    assert event.message == f"Delegation token validation failed: {result.error.message}"
    assert (event.user_id, event.resource_id, event.details) == (None, None, {})


@pytest.mark.parametrize(
    ("operation", "code"),
    [("suspend_agent", ErrorCode.AGENT_SUSPENDED), ("revoke_agent", ErrorCode.AGENT_REVOKED)],
)
async def test_tokens_of_an_agent_stopped_after_issue_are_refused_at_once(
    operation: str, code: ErrorCode
) -> None:
    agents = Agents()
    agent = await agents.agent()
    token = (
        await agents.gateway.delegate_to_agent(agents.principal(), agent.id, TASK, SCOPE)
    ).value
    await getattr(agents.gateway, operation)(agent.id)
    agents.audit.events.clear()

    result = await agents.gateway.validate_delegation_token(token.token)

    assert result.error.code is code
    [event] = agents.audit.events
    assert (event.event_type, event.error_code) == (
        AuditEventType.DELEGATION_VALIDATION_FAILED,
        code.value,
    )
    if operation == "suspend_agent":
        await agents.gateway.reactivate_agent(agent.id)
        assert (await agents.gateway.validate_delegation_token(token.token)).is_ok


@pytest.mark.parametrize("form", [*FORMS, "unchanged"])
async def test_an_application_s_own_road_gives_way_to_the_look_up_replaced_below_it(
    form: str,
) -> None:
    # The registry's get_agents is the application's own road; a get_agent replaced in any
    # form of customisation of that registry is asked in its place.
    made = replaced(form, lambda cls: cls(), MemoryAgentProvider, "get_agent", suspended)
    gateway = IAMGateway(agent_provider=made.provider, secret_key=KEY)
    agent = (await gateway.register_agent(registration())).unwrap()
    principal = gateway.mint_principal_jwt("service:scheduler").unwrap()
    token = (await gateway.delegate_to_agent(principal, agent.id, TASK, SCOPE)).unwrap()
    made.ready()

    with functions_run(MemoryAgentProvider.get_agents) as ran:
        result = await gateway.validate_delegation_token(token.token)

    if made.form.takes_effect:
        assert result.error.code is ErrorCode.AGENT_SUSPENDED
    else:
        assert result.is_ok and ran == {MemoryAgentProvider.get_agents}


async def test_tokens_of_an_agent_the_registry_does_not_know_are_refused() -> None:
    agents = Agents()
    # A record supplied by the caller stands in for the registry when the token is made.
    outsider = AgentIdentity(
        id="agent-outside",
        name="outside",
        agent_type=AgentType.TOOL,
        owner_user_id="user-1",
        operator_org_id=ORG,
        allowed_scopes=["docs:read"],
    )
    token = (
        await agents.gateway.delegate_to_agent(
            agents.principal(), outsider.id, TASK, SCOPE, agent=outsider
        )
    ).value
    result = await agents.gateway.validate_delegation_token(token.token)
    assert (result.error.code, result.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        "Agent not found: agent-outside",
    )


# Hostile input


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"ttl_seconds": float("inf")}, "ttl_seconds must be a number of seconds from 1 to 86400"),
        ({"ttl_seconds": 0}, "ttl_seconds must be a number of seconds from 1 to 86400"),
        ({"ttl_seconds": 10**12}, "ttl_seconds must be a number of seconds from 1 to 86400"),
        ({"extra_claims": {"team": {"a", "b"}}}, "extra_claims holds a value of type set"),
        ({"extra_claims": {"team": nested(300)}}, "extra_claims nests deeper than 32 levels"),
        ({"sub": 42}, "sub must be text"),
    ],
)
def test_minting_refuses_what_it_must_not_sign(arguments: dict[str, Any], message: str) -> None:
    error = Agents().gateway.mint_principal_jwt(**{"sub": "user-1", **arguments}).error
    assert error.code is ErrorCode.VALIDATION_ERROR
    assert error.message.startswith(message)


def test_constraints_nested_hundreds_deep_are_refused_by_the_scope_record() -> None:
    with pytest.raises(pydantic.ValidationError, match="nests deeper than 32 levels"):
        DelegationScope(scopes=["docs:read"], resource_constraints={"k": nested(600)})


@pytest.mark.parametrize("side", ["principal_scope", "scope"])
async def test_constraints_built_around_the_record_are_refused_not_raised(side: str) -> None:
    agents = Agents(resource_constraint_validator=identity_constraint_validator)
    agent = await agents.agent()
    deep = DelegationScope.model_construct(
        scopes=["docs:read"], resource_constraints={"k": nested(600)}, max_actions=None
    )
    scopes = {"principal_scope": SCOPE, "scope": SCOPE, side: deep}
    result = await agents.gateway.delegate_to_agent(
        agents.principal(), agent.id, TASK, scopes["scope"], scopes["principal_scope"]
    )
    assert result.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert "nests deeper than 32 levels" in result.error.message
    assert agents.audit.events[-1].event_type == (
        AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED
    )


def _signed(**claims: Any) -> str:
    return jwt.encode({"sub": "agent-1", "iss": "kavex", "aud": "kavex", **claims}, KEY)


HOSTILE_TOKENS = [
    _signed(exp=10**400),
    _signed(exp=1e308, delegation_chain=[]),
    _signed(exp=9999999999, iat=-(10**400)),
    _signed(exp=9999999999, delegation_chain="user-1"),
    _signed(exp=9999999999, delegation_chain=[{"principal_id": "u"}]),
    _signed(exp=9999999999, delegation_chain=[], resource_constraints=nested(300)),
    _signed(exp=9999999999, delegation_chain=[], max_actions="many"),
    "eyJ\ud800.x.y",
]


@pytest.mark.parametrize("token", HOSTILE_TOKENS)
async def test_hostile_tokens_are_invalid_on_both_roads(token: str) -> None:
    agents = Agents()
    agent = await agents.agent()
    delegated = await agents.gateway.delegate_to_agent(token, agent.id, TASK, SCOPE)
    checked = await agents.gateway.validate_delegation_token(token)
    for result in (delegated, checked):
        assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID


@given(
    claims=st.dictionaries(
        st.sampled_from(
            ["exp", "iat", "sub", "delegation_chain", "scope", "task_id", "resource_constraints"]
        ),
        json_values,
    )
)
def test_any_signed_claims_are_answered_with_a_result(claims: dict[str, Any]) -> None:
    async def both_roads() -> list[Result[Any]]:
        agents = Agents()
        agent = await agents.agent()
        token = _signed(**{"exp": 9999999999, **claims})
        return [
            await agents.gateway.delegate_to_agent(token, agent.id, TASK, SCOPE),
            await agents.gateway.validate_delegation_token(token),
        ]

    for result in asyncio.run(both_roads()):
        assert isinstance(result, Result)


# The agent contract as first published


@pytest.mark.parametrize("operation", ["revoke_agent", "suspend_agent"])
async def test_a_provider_of_the_published_agent_contract_serves_every_agent_road(
    operation: str,
) -> None:
    provider = FullstackWithPublishedAgents()
    provider.seed_user("user-1", ORG)
    assert isinstance(provider, AgentProvider)
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway.agent_provider is provider
    x = (await gateway.register_agent(registration("x"))).unwrap()
    y = (await gateway.register_agent(registration("y"))).unwrap()
    principal = gateway.mint_principal_jwt("user-1").unwrap()
    to_x = (await gateway.delegate_to_agent(principal, x.id, TASK, SCOPE)).unwrap().token
    to_y = (await gateway.delegate_to_agent(to_x, y.id, TASK, SCOPE)).unwrap().token
    assert (await gateway.validate_delegation_token(to_y)).is_ok

    # Each agent of the chain is read through get_agent: ending one ends what it handed on.
    assert (await getattr(gateway, operation)(x.id)).is_ok
    refused = await gateway.validate_delegation_token(to_y)
    assert refused.error.code in {ErrorCode.AGENT_REVOKED, ErrorCode.AGENT_SUSPENDED}
    assert refused.error.message.startswith(f"Delegating agent '{x.id}' ")
