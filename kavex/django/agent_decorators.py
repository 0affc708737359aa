"""View decorators for agents' requests: a delegated scope, a delegation chain, an agent type
or a resource constraint, judged from what the agent middleware left on the request."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from kavex.core.agent_refusals import constraint_refusal, scope_refusal
from kavex.core.scopes import is_permitted
from kavex.django._guards import F, guard_view, refusal
from kavex.django._refusals import Credential

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from kavex.core.types.agent import AgentIdentity, AgentType
    from kavex.core.types.delegation import DelegationToken


def _no_delegation_token_response() -> HttpResponse:
    return refusal(
        401, "delegation_token_required", "Delegation token required", "X-Delegation-Token"
    )


def _agent_forbidden_response(message: str) -> HttpResponse:
    return refusal(403, "agent_permission_denied", message)


def _check_scope(delegation_token: DelegationToken | None, scope: str) -> HttpResponse | None:
    if delegation_token is None:
        return _no_delegation_token_response()
    effective = delegation_token.chain.effective_scopes()
    if is_permitted(effective, scope):
        return None
    return _agent_forbidden_response(scope_refusal(scope, effective, as_set=False))


def _check_agent_type(agent: AgentIdentity | None, agent_type: AgentType) -> HttpResponse | None:
    if agent is None:
        return _no_delegation_token_response()
    if agent.agent_type == agent_type:
        return None
    return _agent_forbidden_response(
        f"Agent type '{agent_type.value}' required, got '{agent.agent_type.value}'"
    )


def _check_resource_constraint(
    delegation_token: DelegationToken | None, key: str, expected_value: Any
) -> HttpResponse | None:
    if delegation_token is None:
        return _no_delegation_token_response()
    refused = constraint_refusal(
        delegation_token.scope.resource_constraints,
        key,
        expected_value,
        missing_tail="required but not present.",
    )
    return None if refused is None else _agent_forbidden_response(refused)


def _attribute_guard(
    attribute: str, check: Callable[[Any], HttpResponse | None]
) -> Callable[[F], F]:
    """A guard of ``check`` of the request's ``attribute``; without one, a delegation token
    the middleware refused is answered with its reason."""

    def guard(request: HttpRequest) -> HttpResponse | None:
        return check(getattr(request, attribute, None))

    def decorator(view_func: F) -> F:
        return guard_view(view_func, guard, credential=Credential.DELEGATION)

    return decorator


def require_agent_scope(scope: str) -> Callable[[F], F]:
    """Require a delegation whose effective scopes permit ``scope`` (wildcards count)."""
    return _attribute_guard("kavex_delegation_token", lambda token: _check_scope(token, scope))


def require_delegation_chain(view_func: F) -> F:
    """Require a delegation chain on the request."""
    return _attribute_guard(
        "kavex_delegation_chain",
        lambda chain: _no_delegation_token_response() if chain is None else None,
    )(view_func)


def require_agent_type(agent_type: AgentType) -> Callable[[F], F]:
    """Require an agent of ``agent_type``."""
    return _attribute_guard("kavex_agent", lambda agent: _check_agent_type(agent, agent_type))


def require_resource_constraint(key: str, expected_value: Any) -> Callable[[F], F]:
    """Require the delegation's resource constraint ``key`` to equal ``expected_value``."""
    return _attribute_guard(
        "kavex_delegation_token",
        lambda token: _check_resource_constraint(token, key, expected_value),
    )
