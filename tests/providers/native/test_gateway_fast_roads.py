"""Each fast road of a native store stands for the published methods it answers for only while
they are the library's own on the store at hand. Whatever form an application's replacement
of one takes (a subclass, a mixin before the library's classes, an attribute hook, a wrapper,
an attribute set on the instance before or after the gateway was built, a class decorator),
its own answer is the one the gateway gives; where Python resolves the name to the library's
method after all (a mixin placed after the library's classes), and for an application's class
that replaces nothing, the fast road is taken."""

from __future__ import annotations

import functools
import secrets
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any
from unittest import mock

import pytest

from kavex.core.exceptions import AccountTemporarilyLockedError
from kavex.core.gateway import IAMGateway
from kavex.core.protocols.capabilities import (
    STANDS_FOR,
    SupportsApiKeyForProof,
    SupportsChainState,
    SupportsGetAgents,
    SupportsLoginSession,
    SupportsSessionWithPermissions,
)
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from kavex.providers.native.mixins import NativeAgentMixin, NativeAuditMixin, NativeBaseMixin
from tests.support.functions_run import functions_run
from tests.support.native_owners import docs_agent
from tests.support.native_store import counted_statements
from tests.support.native_tenant import PASSWORD, gateway_over, signed_in_user
from tests.support.replacements import FORMS, Switch, cases, replaced, suspended

TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])


@dataclass
class Tenant:
    gateway: IAMGateway
    org: str
    user_id: str
    email: str
    session: str
    agent: AgentIdentity
    delegation: str
    key: str


async def _tenant(store: Any, organizations: Any) -> Tenant:
    gateway = gateway_over(store, organization_provider=organizations)
    user = await signed_in_user(gateway, store)
    agent = await docs_agent(gateway, user.user_id, user.org)
    delegation = (await gateway.delegate_to_agent(user.session, agent.id, TASK, DOCS)).unwrap()
    _, key = await store.create_api_key(
        "road", ApiKeyTier.ORGANIZATION, organization_id=user.org, scopes=["docs:read"]
    )
    return Tenant(
        gateway, user.org, user.user_id, user.email, user.session, agent, delegation.token, key
    )


# The replacements: each answers as the method it replaces until the switch is on.


async def _no_session(on: Switch, original: Any, access_token: str, organization_id: str) -> Any:
    found = await original(access_token, organization_id)
    return None if on else found


async def _denied(on: Switch, original: Any, *args: Any, **kwargs: Any) -> Any:
    granted = await original(*args, **kwargs)
    return False if on else granted


async def _no_permissions(on: Switch, original: Any, *args: Any) -> Any:
    held = await original(*args)
    return [] if on else held


async def _locked(on: Switch, original: Any, *args: Any, **kwargs: Any) -> Any:
    if on:
        raise AccountTemporarilyLockedError("Locked by the application's own policy")
    return await original(*args, **kwargs)


async def _deactivated(on: Switch, original: Any, *args: Any) -> Any:
    """A user's or an organisation's record, inactive once on."""
    found = await original(*args)
    return found.model_copy(update={"is_active": False}) if found is not None and on else found


async def _no_sessions(on: Switch, original: Any, *args: Any) -> Any:
    found = await original(*args)
    return [] if on else found


async def _no_key(on: Switch, original: Any, key: str) -> Any:
    found = await original(key)
    return None if on else found


# The public entry point each road is taken on.


async def _session_check(tenant: Tenant) -> Any:
    return await tenant.gateway.validate_session_with_permissions(tenant.session, tenant.org)


async def _login(tenant: Tenant) -> Any:
    credentials = PasswordCredentials(email=tenant.email, password=PASSWORD)
    return await tenant.gateway.authenticate(credentials, tenant.org)


async def _validation(tenant: Tenant) -> Any:
    return await tenant.gateway.validate_delegation_token(tenant.delegation)


async def _key_check(tenant: Tenant) -> Any:
    return await tenant.gateway.validate_api_key_with_proof(
        tenant.key, http_method="GET", http_uri="https://api.example.com/docs"
    )


async def _issue(tenant: Tenant) -> Any:
    return await tenant.gateway.delegate_to_agent(tenant.session, tenant.agent.id, TASK, DOCS)


# What the gateway answers once the replacement answers its own way.


def _refused(code: ErrorCode, reason: str = "") -> Callable[[Tenant, Any], Awaitable[None]]:
    async def check(tenant: Tenant, answer: Any) -> None:
        assert answer.error.code == code, answer
        assert reason in answer.error.message

    return check


async def _permission_asked(tenant: Tenant, answer: Any) -> None:
    # No names read past the store's own checks: each permission is asked of them.
    assert answer.unwrap().permissions is None
    denied = await tenant.gateway.check_permission(tenant.user_id, "docs:write", tenant.org)
    assert denied.unwrap() is False


async def _permissions_asked(tenant: Tenant, answer: Any) -> None:
    assert answer.unwrap().permissions is None
    held = await tenant.gateway.get_user_permissions(tenant.user_id, tenant.org)
    assert held.unwrap() == []


@dataclass(frozen=True)
class Row:
    method: str
    replacement: Callable[..., Awaitable[Any]]
    entry: Callable[[Tenant], Awaitable[Any]]
    refused: Callable[[Tenant, Any], Awaitable[None]]
    # The library's function of the fast road, and the published methods it answers for.
    road: Callable[..., Any]
    stands_for: tuple[str, ...]
    # Organisations kept by another store: a chain's state is not read at once, so the
    # gateway's other roads for a chain are the ones taken.
    apart: bool = False
    # The road is taken inside the store's own operation, which a wrapper around the store
    # hands the call to: the wrapper's replacement is not the store's to see.
    inside_the_store: bool = False


_SESSION = STANDS_FOR[SupportsSessionWithPermissions][1]
_CHAIN = STANDS_FOR[SupportsChainState][1]
_ISSUE = ("get_agents", "get_agent", "get_user_by_id", "get_organization_members")
_SESSION_ROAD = NativeProvider.validate_session_with_permissions
_CHAIN_ROAD = NativeProvider.read_chain_state
_ISSUE_ROAD = NativeProvider._registered_agents

ROWS: dict[str, Row] = {
    "session-with-permissions:validate_session": Row(
        "validate_session",
        _no_session,
        _session_check,
        _refused(ErrorCode.SESSION_NOT_FOUND),
        _SESSION_ROAD,
        _SESSION,
    ),
    "session-with-permissions:check_permission": Row(
        "check_permission", _denied, _session_check, _permission_asked, _SESSION_ROAD, _SESSION
    ),
    "session-with-permissions:get_user_permissions": Row(
        "get_user_permissions",
        _no_permissions,
        _session_check,
        _permissions_asked,
        _SESSION_ROAD,
        _SESSION,
    ),
    "login-session:create_session": Row(
        "create_session",
        _locked,
        _login,
        _refused(ErrorCode.AUTHENTICATION_FAILED, "Locked by the application's own policy"),
        NativeProvider.create_login_session,
        STANDS_FOR[SupportsLoginSession][1],
    ),
    "several-agents:get_agent": Row(
        "get_agent",
        suspended,
        _validation,
        _refused(ErrorCode.AGENT_SUSPENDED),
        NativeProvider.get_agents,
        STANDS_FOR[SupportsGetAgents][1],
        apart=True,
    ),
    "chain-state:get_agent": Row(
        "get_agent",
        suspended,
        _validation,
        _refused(ErrorCode.AGENT_SUSPENDED),
        _CHAIN_ROAD,
        _CHAIN,
    ),
    "chain-state:get_organization": Row(
        "get_organization",
        _deactivated,
        _validation,
        _refused(ErrorCode.ORGANIZATION_INACTIVE),
        _CHAIN_ROAD,
        _CHAIN,
    ),
    "chain-state:get_user_by_id": Row(
        "get_user_by_id",
        _deactivated,
        _validation,
        _refused(ErrorCode.DELEGATION_TOKEN_INVALID, "is deactivated"),
        _CHAIN_ROAD,
        _CHAIN,
    ),
    "chain-state:get_active_sessions": Row(
        "get_active_sessions",
        _no_sessions,
        _validation,
        _refused(ErrorCode.DELEGATION_TOKEN_INVALID, "the session its chain began from"),
        _CHAIN_ROAD,
        _CHAIN,
    ),
    "api-key-for-proof:validate_api_key": Row(
        "validate_api_key",
        _no_key,
        _key_check,
        _refused(ErrorCode.API_KEY_INVALID),
        NativeProvider.validate_api_key_for_proof,
        STANDS_FOR[SupportsApiKeyForProof][1],
    ),
    "native-issue:get_agent": Row(
        "get_agent",
        suspended,
        _issue,
        _refused(ErrorCode.AGENT_SUSPENDED),
        _ISSUE_ROAD,
        _ISSUE,
        inside_the_store=True,
    ),
    # The session it starts from is refused first: its user is deactivated by the
    # application's own look-up, which every road asks.
    "native-issue:get_user_by_id": Row(
        "get_user_by_id",
        _deactivated,
        _issue,
        _refused(ErrorCode.AUTHENTICATION_FAILED, "is deactivated"),
        _ISSUE_ROAD,
        _ISSUE,
        inside_the_store=True,
    ),
}


def _library_functions(names: tuple[str, ...]) -> list[Callable[..., Any]]:
    """The native store's functions of these names (an optional road it lacks is none)."""
    return [getattr(NativeProvider, name) for name in names if hasattr(NativeProvider, name)]


# The roads that are one statement each on a store that replaced nothing.
ONE_STATEMENT = {_SESSION_ROAD, _CHAIN_ROAD}


@pytest.mark.parametrize(("form", "row"), cases(ROWS))
async def test_a_fast_road_stands_only_for_the_library_s_own_methods(
    native_provider_of: Callable[..., Any], form: str, row: str
) -> None:
    case = ROWS[row]
    made = replaced(form, native_provider_of, NativeProvider, case.method, case.replacement)
    organizations = native_provider_of(NativeProvider) if case.apart else None
    tenant = await _tenant(made.provider, organizations or made.provider)
    made.ready()

    published = _library_functions(case.stands_for)
    with functions_run(case.road, *published) as ran, counted_statements(made.store) as sent:
        answer = await case.entry(tenant)
    if made.form.takes_effect:
        await case.refused(tenant, answer)
    else:
        assert ran == {case.road}, ran
        assert answer.is_ok, answer
        if case.road in ONE_STATEMENT:
            assert len(sent) == 1, sent


# A store composed of the library's agent capability and the application's own user look-ups.


class _UsersComposedLast:
    """The application's user look-up, composed in after the library's classes."""

    users: Any

    async def get_user_by_id(self, user_id: str, organization_id: str) -> Any:
        return await self.users.get_user_by_id(user_id, organization_id)


class _UsersThroughGetattr:
    """Every member the library's classes lack, taken from the application's user store."""

    def __getattr__(self, name: str) -> Any:
        users = vars(self).get("users")
        if users is None:
            raise AttributeError(name)
        return getattr(users, name)


COMPOSED = {
    "users-composed-last": _UsersComposedLast,
    "users-through-getattr": _UsersThroughGetattr,
}


@pytest.mark.parametrize("composed", COMPOSED)
async def test_the_issue_road_asks_the_user_look_up_an_application_composed_in(
    native_provider_of: Callable[..., Any], composed: str
) -> None:
    on = Switch()
    full = native_provider_of(NativeProvider)
    agents = native_provider_of(
        type(
            "Agents", (NativeBaseMixin, NativeAgentMixin, NativeAuditMixin, COMPOSED[composed]), {}
        )
    )
    # The users the agent store is composed with: the full store's, deactivated once on.
    agents.users = FORMS["getattr-wrapper"].around(
        full, "get_user_by_id", functools.partial(_deactivated, on)
    )
    tenant = await _tenant(full, full)
    gateway = gateway_over(full, agent_provider=agents)
    agent = await docs_agent(gateway, tenant.user_id, tenant.org)
    assert (await gateway.delegate_to_agent(tenant.session, agent.id, TASK, DOCS)).is_ok
    on.on = True

    refused = await gateway.delegate_to_agent(tenant.session, agent.id, TASK, DOCS)
    assert refused.error.code == ErrorCode.PERMISSION_DENIED
    assert "no longer stands behind it" in refused.error.message


# Where an application (or its tests) puts its own method on a class once the gateway has
# answered: the library's class itself (a test double), or a class of its own.
PATCHED_ON = {
    "library-class": lambda: NativeProvider,
    "own-class": lambda: type("Own", (NativeProvider,), {}),
}


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("on", PATCHED_ON)
async def test_a_method_patched_on_a_class_after_a_first_request_is_asked_until_taken_off(
    native_provider_of: Callable[..., Any], on: str, row: str
) -> None:
    case = ROWS[row]
    cls = PATCHED_ON[on]()
    store = native_provider_of(cls)
    tenant = await _tenant(store, native_provider_of(NativeProvider) if case.apart else store)
    assert (await case.entry(tenant)).is_ok  # the road is taken, and its class decided
    switch = Switch()
    switch.on = True
    original = getattr(cls, case.method)

    async def double(self: Any, *args: Any, **kwargs: Any) -> Any:
        return await case.replacement(switch, functools.partial(original, self), *args, **kwargs)

    with mock.patch.object(cls, case.method, double):
        await case.refused(tenant, await case.entry(tenant))

    published = _library_functions(case.stands_for)
    with functions_run(case.road, *published) as ran:
        answer = await case.entry(tenant)
    assert answer.is_ok, answer
    assert ran == {case.road}, ran


def _elsewhere(other: Any) -> Any:
    return other.validate_session


# A class whose session check is another store's, one that signed none of these sessions:
# that store's bound method, as is or as a static method.
TAKEN_FROM = {
    "bound-method": _elsewhere,
    "static-method": lambda other: staticmethod(_elsewhere(other)),
}


@pytest.mark.parametrize("taken", TAKEN_FROM)
async def test_a_class_that_takes_its_method_from_another_store_is_asked(
    native_provider_of: Callable[..., Any], taken: str
) -> None:
    other = native_provider_of(NativeProvider, settings={"secret_key": secrets.token_urlsafe(32)})
    cls = type("SessionsElsewhere", (NativeProvider,), {})
    store = native_provider_of(cls)
    tenant = await _tenant(store, store)
    cls.validate_session = TAKEN_FROM[taken](other)  # type: ignore[attr-defined]

    answer = await _session_check(tenant)
    assert answer.error.code == ErrorCode.SESSION_NOT_FOUND, answer


# Optional roads an application adds to the store's class: each answers as the library
# would until it refuses, then refuses.


async def _sponsors(store: Any, chain: Any, agents: Any) -> dict[str, bool]:
    return {agent.id: not store.refusing for agent in agents}


async def _standing(store: Any, user_id: str, organization_id: str) -> Any:
    found = await store.get_user_by_id(user_id, organization_id)
    refused = found is not None and store.refusing
    return found.model_copy(update={"is_active": False}) if refused else found


ADDED_ROADS: dict[str, tuple[Callable[..., Any], set[ErrorCode]]] = {
    "read_agent_sponsors": (_sponsors, {ErrorCode.PERMISSION_DENIED}),
    # The user of the session she delegates from, her chain's root, her agent's sponsor:
    # refused as any of them.
    "get_user_standing": (
        _standing,
        {
            ErrorCode.AUTHENTICATION_FAILED,
            ErrorCode.DELEGATION_TOKEN_INVALID,
            ErrorCode.PERMISSION_DENIED,
        },
    ),
}
# The optional roads whose questions a fast road answers at once, which the store lacks.
WOULD_BE_SKIPPED = sorted(
    {
        name
        for _, names in STANDS_FOR.values()
        for name in names
        if not hasattr(NativeProvider, name)
    }
)


def test_every_optional_road_a_fast_road_answers_for_is_in_the_table() -> None:
    assert sorted(ADDED_ROADS) == WOULD_BE_SKIPPED


@pytest.mark.parametrize("entry", ["validation", "issue"])
@pytest.mark.parametrize("agents", ["one-store", "agents-apart"])
@pytest.mark.parametrize("road", ADDED_ROADS)
async def test_an_optional_road_an_application_adds_is_asked_in_every_configuration(
    native_provider_of: Callable[..., Any], road: str, agents: str, entry: str
) -> None:
    """One store in every slot, or another instance as the agent provider: the delegation is
    refused alike once the application's own road refuses."""
    answer, refusals = ADDED_ROADS[road]
    cls = type(f"Own_{road}", (NativeProvider,), {road: answer, "refusing": False})
    store = native_provider_of(cls)
    gateway = gateway_over(
        store, agent_provider=native_provider_of(cls) if agents == "agents-apart" else store
    )
    user = await signed_in_user(gateway, store)
    agent = await docs_agent(gateway, user.user_id, user.org)
    delegation = (await gateway.delegate_to_agent(user.session, agent.id, TASK, DOCS)).unwrap()
    for provider in {id(p): p for p in (store, gateway.agent_provider)}.values():
        provider.refusing = True

    if entry == "validation":
        refused = await gateway.validate_delegation_token(delegation.token)
    else:
        refused = await gateway.delegate_to_agent(user.session, agent.id, TASK, DOCS)

    assert refused.is_err and refused.error.code in refusals, refused
