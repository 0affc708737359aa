from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from asgiref.sync import iscoroutinefunction

from kavex.core.types.agent import AgentType
from kavex.django.agent_decorators import (
    require_agent_scope,
    require_agent_type,
    require_delegation_chain,
    require_resource_constraint,
)
from tests.django.conftest import MemoryStack, delegation_token
from tests.django.guarded import (
    KINDS,
    UNSET,
    a_request,
    answer,
    assert_passed,
    assert_refused,
    body,
    view_of,
)
from tests.support.caller_text_calls import TOKEN_CONSTRAINTS, TOKEN_SCOPES, text_faults

DECORATORS: list[Callable[..., Any]] = [
    lambda view: require_agent_scope("docs:read")(view),
    lambda view: require_delegation_chain(view),
    lambda view: require_agent_type(AgentType.WORKER)(view),
    lambda view: require_resource_constraint("tenant_id", "acme")(view),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("decorator", DECORATORS)
@pytest.mark.parametrize("value", [UNSET, None])
def test_without_the_middlewares_attributes_every_decorator_answers_401(
    kind: str, decorator: Callable[..., Any], value: Any
) -> None:
    request = a_request(delegation_token=value, delegation_chain=value, agent=value)
    response = answer(decorator(view_of(kind)), request)
    assert_refused(response, 401, "delegation_token_required", "Delegation token required")
    assert response["WWW-Authenticate"] == "X-Delegation-Token"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("scopes", "required", "effective"),
    [
        (["*"], "users:delete", None),
        (["calendar:*"], "calendar:read", None),
        (["*:read"], "docs:read", None),
        (["calendar:*"], "docs:read", "['calendar:*']"),
        (["docs:write", "docs:read"], "docs:delete", "['docs:read', 'docs:write']"),
        ([], "docs:read", "[]"),
    ],
)
def test_the_scope_decorator_matches_with_wildcards(
    kind: str, scopes: list[str], required: str, effective: str | None
) -> None:
    guarded = require_agent_scope(required)(view_of(kind))
    response = answer(guarded, a_request(delegation_token=delegation_token(scopes)), 1, k="v")
    if effective is None:
        assert body(response) == [[1], {"k": "v"}]
    else:
        assert_refused(
            response,
            403,
            "agent_permission_denied",
            f"Agent scope '{required}' required. Effective: {effective}",
        )


@pytest.mark.parametrize(
    ("stored", "expected", "message"),
    [
        ({"tenant_id": "acme"}, "acme", None),
        ({"tenant_id": "other"}, "acme", "mismatch: expected 'acme', got 'other'."),
        ({}, "acme", "required but not present."),
        ({"tenant_id": "5"}, 5, "mismatch: expected '5', got '5'."),
        ({"tenant_id": True}, 1, None),
    ],
)
def test_a_resource_constraint_must_hold_the_value(
    stored: dict[str, Any], expected: Any, message: str | None
) -> None:
    guarded = require_resource_constraint("tenant_id", expected)(view_of("sync"))
    response = answer(guarded, a_request(delegation_token=delegation_token(["*"], stored)))
    if message is None:
        assert_passed(response)
    else:
        assert_refused(
            response, 403, "agent_permission_denied", f"Resource constraint 'tenant_id' {message}"
        )


@pytest.mark.parametrize(
    ("decorator", "token", "start"),
    [
        *(
            pytest.param(
                require_agent_scope("docs:read"),
                delegation_token(scopes),
                "Agent scope 'docs:read' required. Effective: ['",
                id=f"scopes: {kind}",
            )
            for kind, scopes in TOKEN_SCOPES.items()
        ),
        *(
            pytest.param(
                require_resource_constraint("tenant_id", "acme"),
                delegation_token(["*"], {"tenant_id": value}),
                "Resource constraint 'tenant_id' mismatch: expected 'acme', got '",
                id=f"constraint: {kind}",
            )
            for kind, value in TOKEN_CONSTRAINTS.items()
        ),
    ],
)
def test_a_refusal_shows_the_tokens_values_escaped_and_cut(
    decorator: Callable[..., Any], token: Any, start: str
) -> None:
    response = answer(decorator(view_of("sync")), a_request(delegation_token=token))
    assert response.status_code == 403
    message = body(response)["message"]
    assert message.startswith(start)
    assert not text_faults("the message", message)


@pytest.mark.parametrize("kind", KINDS)
def test_the_agent_type_must_match(memory: MemoryStack, kind: str) -> None:
    worker = memory.agent(AgentType.WORKER)
    guarded = require_agent_type(AgentType.ORCHESTRATOR)(view_of(kind))
    assert_refused(
        answer(guarded, a_request(agent=worker)),
        403,
        "agent_permission_denied",
        "Agent type 'orchestrator' required, got 'worker'",
    )
    assert_passed(
        answer(require_agent_type(AgentType.WORKER)(view_of(kind)), a_request(agent=worker))
    )


def test_any_chain_passes_the_chain_decorator() -> None:
    guarded = require_delegation_chain(view_of("async"))
    assert iscoroutinefunction(guarded)
    assert_passed(answer(guarded, a_request(delegation_chain=object())))


def test_a_revoked_agents_request_is_refused_through_the_middleware(memory: MemoryStack) -> None:
    from kavex.django.agent_middleware import DELEGATION_TOKEN_HEADER, KavexAgentMiddleware
    from kavex.django.utils import run_sync

    agent = memory.agent()
    token = memory.delegate(agent, ["docs:read"])
    chain = KavexAgentMiddleware(require_agent_scope("docs:read")(view_of("sync")))
    request = a_request(**{})
    request.META[DELEGATION_TOKEN_HEADER] = token.token
    assert_passed(chain(request))
    run_sync(memory.gateway.revoke_agent(agent.id))
    again = a_request()
    again.META[DELEGATION_TOKEN_HEADER] = token.token
    assert chain(again).status_code == 401
