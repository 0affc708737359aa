from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import pytest

from kavex.core.types.agent import AgentType
from kavex.django.drf import (
    HasAgentScope,
    HasAgentType,
    HasDelegationChain,
    HasResourceConstraint,
    KavexAgentUser,
)
from tests.django.conftest import MemoryStack, delegation_token


def request_with(token: Any = None, user: Any = None) -> Any:
    return SimpleNamespace(auth=token, user=user)


def allows(permission_class: type, request: Any) -> bool:
    return permission_class().has_permission(request, view=None)


@pytest.mark.parametrize(
    ("scopes", "required", "allowed"),
    [
        (["calendar:*"], "calendar:read", True),
        (["*:read"], "calendar:read", True),
        (["*"], "calendar:read", True),
        (["docs:read"], "calendar:read", False),
        ([], "calendar:read", False),
        (["calendar:read"], "calendar:*", False),
    ],
)
def test_the_scope_permission_matches_with_wildcards(
    scopes: list[str], required: str, allowed: bool
) -> None:
    configured = HasAgentScope.with_scope(required)
    assert allows(configured, request_with(delegation_token(scopes))) is allowed


def test_the_bare_scope_permission_needs_a_global_grant() -> None:
    assert allows(HasAgentScope, request_with(delegation_token(["*"])))
    assert not allows(HasAgentScope, request_with(delegation_token(["docs:read"])))


@pytest.mark.parametrize("permission", [HasAgentScope.with_scope("*"), HasDelegationChain])
@pytest.mark.parametrize("auth", [None, "a-bearer-token", object()])
def test_requests_not_admitted_as_agents_are_refused(permission: type, auth: Any) -> None:
    assert not allows(permission, request_with(auth, user=SimpleNamespace(is_authenticated=True)))


def test_a_delegation_chain_is_any_admitted_token() -> None:
    assert allows(HasDelegationChain, request_with(delegation_token([])))


def test_the_agent_type_permission(memory: MemoryStack) -> None:
    orchestrator = memory.agent(AgentType.ORCHESTRATOR, name="boss")
    worker = memory.agent(AgentType.WORKER, name="hand")
    token = delegation_token(["*"])
    configured = HasAgentType.with_type(AgentType.ORCHESTRATOR)
    assert configured.__name__ == "HasAgentType_orchestrator"
    assert allows(configured, request_with(token, KavexAgentUser(orchestrator, token)))
    assert not allows(configured, request_with(token, KavexAgentUser(worker, token)))
    assert not allows(configured, request_with(token, SimpleNamespace(agent=orchestrator)))
    assert not allows(HasAgentType, request_with(token, KavexAgentUser(orchestrator, token)))


@pytest.mark.parametrize(
    ("stored", "value", "allowed"),
    [
        ({"tenant_id": "acme"}, "acme", True),
        ({"tenant_id": "other"}, "acme", False),
        ({}, "acme", False),
        ({"tenant_id": "5"}, 5, False),
        ({"tenant_id": True}, 1, True),
    ],
)
def test_the_resource_constraint_permission(
    stored: dict[str, Any], value: Any, allowed: bool
) -> None:
    configured = HasResourceConstraint.with_constraint("tenant_id", value)
    assert allows(configured, request_with(delegation_token(["*"], stored))) is allowed


def test_the_bare_constraint_permission_looks_up_the_empty_key() -> None:
    assert not allows(HasResourceConstraint, request_with(delegation_token(["*"], {"a": 1})))
    assert allows(HasResourceConstraint, request_with(delegation_token(["*"], {"": None})))


def test_factories_make_a_new_subclass_each_call() -> None:
    class Mine(HasAgentScope):
        pass

    first, second = HasAgentScope.with_scope("docs:read"), HasAgentScope.with_scope("docs:read")
    assert first is not second and first.__name__ == second.__name__ == "HasAgentScope_docs:read"
    assert (
        issubclass(first, HasAgentScope)
        and first.__module__ == "kavex.django.drf.agent_permissions"
    )
    mine = Mine.with_scope("x")
    assert issubclass(mine, Mine) and mine.__name__ == "HasAgentScope_x"
    constraint = HasResourceConstraint.with_constraint("tenant_id", "acme")
    assert (constraint.__name__, constraint.constraint_key, constraint.constraint_value) == (
        "HasResourceConstraint_tenant_id",
        "tenant_id",
        "acme",
    )
    assert [
        c.message for c in (HasAgentScope, HasDelegationChain, HasAgentType, HasResourceConstraint)
    ] == [
        "Agent scope required.",
        "Delegation chain required.",
        "Agent type required.",
        "Resource constraint required.",
    ]
