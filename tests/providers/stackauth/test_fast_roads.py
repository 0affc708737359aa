"""The roads of a Stack Auth agent store that stand for published look-ups (a user's standing
without her permissions, several agents read at once) give way to the application's own
look-up, whatever form its replacement takes; an application's class that replaces nothing
keeps them."""

from __future__ import annotations

import itertools
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types import AgentRegistration, AgentType, DelegationScope, TaskContext
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.result import ErrorCode
from kavex.providers.native.mixins.agent import NativeAgentMixin
from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider
from tests.support.functions_run import functions_run
from tests.support.replacements import Switch, cases, replaced, suspended
from tests.support.stackauth_standin import StackAuthStandIn

TASK = TaskContext(id="task-1", purpose="edit the docs")
EDIT = DelegationScope(scopes=["docs:edit"])
_serial = itertools.count(1)


@dataclass
class Tenant:
    provider: Any
    gateway: IAMGateway
    token: str
    first: AgentIdentity
    second: AgentIdentity
    delegation: str


async def _tenant(provider: Any, standin: StackAuthStandIn) -> Tenant:
    """Mira administers Docs; two agents of Docs she owns; her delegation to the first."""
    standin.add_team("Docs", "t-docs")
    standin.add_user("mira@example.com", "Mira Quell", id="u-mira")
    standin.join("t-docs", "u-mira", "$admin", "docs:edit", select=True)
    token = standin.issue_token("u-mira")
    slots = ("auth_provider", "user_store", "session_provider", "organization_provider")
    gateway = IAMGateway(**dict.fromkeys(slots, provider), agent_provider=provider)
    first, second = [
        (
            await gateway.register_agent(
                AgentRegistration(
                    name=f"Editor {next(_serial)}",
                    agent_type=AgentType.AUTONOMOUS,
                    owner_user_id="u-mira",
                    operator_org_id="t-docs",
                    allowed_scopes=["docs:*"],
                )
            )
        ).unwrap()
        for _ in range(2)
    ]
    delegated = await _from_stack_auth(provider, gateway, token, first)
    standin.secret_values.add(delegated.unwrap().token)
    return Tenant(provider, gateway, token, first, second, delegated.unwrap().token)


async def _from_stack_auth(provider: Any, gateway: IAMGateway, token: str, agent: Any) -> Any:
    secret_key = gateway._resolve_secret_key()
    return await provider.create_delegation_token_from_stackauth(
        token, agent.id, TASK, EDIT, secret_key
    )


async def _no_member(on: Switch, original: Any, *args: Any) -> Any:
    found = await original(*args)
    return None if on else found


async def _validation(tenant: Tenant) -> Any:
    return await tenant.gateway.validate_delegation_token(tenant.delegation)


async def _issue_from_token(tenant: Tenant) -> Any:
    return await _from_stack_auth(tenant.provider, tenant.gateway, tenant.token, tenant.first)


async def _onward(tenant: Tenant) -> Any:
    return await tenant.gateway.delegate_to_agent(tenant.delegation, tenant.second.id, TASK, EDIT)


@dataclass(frozen=True)
class Row:
    method: str
    replacement: Callable[..., Awaitable[Any]]
    entry: Callable[[Tenant], Awaitable[Any]]
    code: ErrorCode
    reason: str
    road: Callable[..., Any]
    # Taken inside the store's own delegation, which a wrapper around the store hands on.
    inside_the_store: bool = False


_STANDING = StackAuthAgentProvider.get_user_standing
ROWS = {
    "user-standing:get_user_by_id": Row(
        "get_user_by_id",
        _no_member,
        _validation,
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "no longer exists in organisation",
        _STANDING,
    ),
    "stackauth-issue:get_user_by_id": Row(
        "get_user_by_id",
        _no_member,
        _issue_from_token,
        ErrorCode.PERMISSION_DENIED,
        "no longer stands behind it",
        _STANDING,
        inside_the_store=True,
    ),
    "stackauth-issue:get_agent": Row(
        "get_agent",
        suspended,
        _onward,
        ErrorCode.AGENT_SUSPENDED,
        "is suspended",
        NativeAgentMixin.get_agents,
        inside_the_store=True,
    ),
}


@pytest.mark.parametrize(("form", "row"), cases(ROWS))
async def test_a_stack_auth_road_stands_only_for_the_library_s_own_look_ups(
    make_agent_provider: Callable[..., Any], standin: StackAuthStandIn, form: str, row: str
) -> None:
    case = ROWS[row]
    made = replaced(
        form, make_agent_provider, StackAuthAgentProvider, case.method, case.replacement
    )
    tenant = await _tenant(made.provider, standin)
    made.ready()

    published = getattr(StackAuthAgentProvider, case.method)
    with functions_run(case.road, published) as ran:
        answer = await case.entry(tenant)
    if made.form.takes_effect:
        assert answer.error.code == case.code, answer
        assert case.reason in answer.error.message
    else:
        assert ran == {case.road}, ran
        assert answer.is_ok, answer
