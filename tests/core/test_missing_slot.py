"""A gateway built without the provider an operation needs answers one way, whatever the
operation: the slot's ``no_...`` code and a message naming the slot and how to fill it; nothing
is asked of the providers it has and no event is recorded."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.exceptions import ConfigurationError
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from kavex.core.types.user import User
from tests.core.test_gateway_agents import registration
from tests.support.call_log import CallLog
from tests.support.memory_providers import (
    MemoryAgentProvider,
    MemoryApiKeyProvider,
    MemoryAuthProvider,
    MemoryDPoPProvider,
    MemorySessionProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)

ORG = "org-1"
USER = User(id="user-1", email="ada@example.com", organization_id=ORG)
TASK = TaskContext(id="task-1", purpose="summarise the inbox")
SCOPE = DelegationScope(scopes=["docs:read"])
PASSWORD = "a-long-enough-password-1"

MAKERS: dict[str, Any] = {
    "auth_provider": MemoryAuthProvider,
    "user_store": MemoryUserStore,
    "session_provider": MemorySessionProvider,
    "api_key_provider": MemoryApiKeyProvider,
    "dpop_provider": MemoryDPoPProvider,
    "agent_provider": MemoryAgentProvider,
}
LABELS = {
    "auth_provider": "authentication provider",
    "user_store": "user store",
    "session_provider": "session provider",
    "api_key_provider": "API key provider",
    "dpop_provider": "DPoP provider",
    "agent_provider": "agent provider",
}


async def _bound_key(providers: dict[str, Any]) -> str:
    """The plain text of a DPoP-bound key of the gateway's API key provider."""
    _, plain = await providers["api_key_provider"].target.create_api_key(
        "service",
        tier=ApiKeyTier.PERSONAL,
        organization_id=ORG,
        user_id=USER.id,
        binding_mode=KeyBindingMode.DPOP,
        bound_jkt="a" * 43,
    )
    return str(plain)


def _plain(*args: Any, **kwargs: Any) -> Any:
    async def arguments(_: dict[str, Any]) -> tuple[tuple[Any, ...], dict[str, Any]]:
        return args, kwargs

    return arguments


async def _bound_key_check(providers: dict[str, Any]) -> tuple[tuple[Any, ...], dict[str, Any]]:
    return (await _bound_key(providers),), {"http_method": "GET", "http_uri": "https://a/x"}


LOGIN = PasswordCredentials(username="ada", password=PASSWORD)
# (operation, its arguments, the slot left empty, what the message says needed it)
CASES = [
    ("authenticate", _plain(LOGIN, ORG), "auth_provider", "logging in"),
    ("authenticate", _plain(LOGIN, ORG), "user_store", "logging in"),
    ("authenticate", _plain(LOGIN, ORG), "session_provider", "logging in"),
    ("authenticate_with_mfa", _plain("c", "1", ORG), "auth_provider", "finishing an MFA login"),
    ("authenticate_with_mfa", _plain("c", "1", ORG), "user_store", "finishing an MFA login"),
    (
        "authenticate_with_mfa",
        _plain("c", "1", ORG),
        "session_provider",
        "finishing an MFA login",
    ),
    (
        "create_dpop_bound_session",
        _plain(USER, ORG, "a" * 43),
        "session_provider",
        "issuing DPoP-bound sessions",
    ),
    ("validate_session", _plain("t", ORG), "session_provider", "validating sessions"),
    (
        "validate_session_with_permissions",
        _plain("t", ORG),
        "session_provider",
        "validating sessions",
    ),
    (
        "validate_session_hybrid",
        _plain("t", ORG),
        "auth_provider",
        "hybrid session validation",
    ),
    ("validate_session_hybrid", _plain("t", ORG), "user_store", "hybrid session validation"),
    (
        "validate_session_with_dpop",
        _plain("t", ORG, "proof", "GET", "https://a/x"),
        "dpop_provider",
        "validating DPoP-bound sessions",
    ),
    (
        "validate_api_key_with_proof",
        _plain("k", http_method="GET", http_uri="https://a/x"),
        "api_key_provider",
        "validating API keys",
    ),
    (
        "validate_api_key_with_proof",
        _bound_key_check,
        "dpop_provider",
        "validating DPoP-bound API keys",
    ),
    ("refresh_session", _plain("r", ORG), "session_provider", "refreshing sessions"),
    ("logout", _plain("t", ORG), "session_provider", "logging out"),
    ("get_user", _plain("u", ORG), "user_store", "reading users"),
    ("get_user_by_email", _plain("a@example.com", ORG), "user_store", "reading users"),
    ("update_user", _plain("u", UserUpdateInput(), ORG), "user_store", "updating users"),
    ("create_user", _plain(UserCreateInput(), ORG), "user_store", "creating users"),
    (
        "create_user_with_password",
        _plain(UserCreateInput(), PASSWORD, ORG),
        "user_store",
        "creating users",
    ),
    ("set_user_password", _plain("u", PASSWORD, ORG), "user_store", "setting passwords"),
    ("check_permission", _plain("u", "docs:read", ORG), "user_store", "checking permissions"),
    ("get_user_roles", _plain("u", ORG), "user_store", "reading roles"),
    ("get_user_permissions", _plain("u", ORG), "user_store", "reading permissions"),
    ("register_agent", _plain(registration()), "agent_provider", "registering agents"),
    (
        "delegate_to_agent",
        _plain("t", "agent-1", TASK, SCOPE),
        "agent_provider",
        "creating delegation tokens",
    ),
    (
        "validate_delegation_token",
        _plain("t"),
        "agent_provider",
        "validating delegation tokens",
    ),
    ("revoke_agent", _plain("a"), "agent_provider", "changing an agent's status"),
    ("suspend_agent", _plain("a"), "agent_provider", "changing an agent's status"),
    ("reactivate_agent", _plain("a", ORG), "agent_provider", "changing an agent's status"),
]


def _gateway_without(slot: str) -> tuple[IAMGateway, dict[str, Any], RecordingAuditHandler]:
    providers = {name: CallLog(make()) for name, make in MAKERS.items() if name != slot}
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        **providers, secret_key="k" * 32, audit_config=AuditConfig(handlers=[audit])
    )
    return gateway, providers, audit


def _message(slot: str, needed_for: str) -> str:
    return f"No {LABELS[slot]} configured: {needed_for} needs IAMGateway({slot}=...)."


@pytest.mark.parametrize(
    ("operation", "arguments", "slot", "needed_for"),
    CASES,
    ids=[f"{operation}-without-{slot}" for operation, _, slot, _ in CASES],
)
async def test_an_empty_slot_is_answered_naming_it(
    operation: str, arguments: Any, slot: str, needed_for: str
) -> None:
    gateway, providers, audit = _gateway_without(slot)
    args, kwargs = await arguments(providers)
    for provider in providers.values():
        provider.calls.clear()
    result = await getattr(gateway, operation)(*args, **kwargs)
    assert (result.error.code.value, result.error.message) == (
        f"no_{slot}",
        _message(slot, needed_for),
    )
    called = {name: provider.names() for name, provider in providers.items() if provider.calls}
    # A bound key is looked up before its binding is known to need the DPoP provider.
    assert called in ({}, {"api_key_provider": ["validate_api_key"]})
    assert audit.events == []


async def test_listing_agents_without_an_agent_provider_is_no_empty_registry() -> None:
    gateway, _, _ = _gateway_without("agent_provider")
    with pytest.raises(ConfigurationError) as raised:
        await gateway.list_agents(ORG)
    assert (raised.value.error_code, raised.value.message) == (
        "no_agent_provider",
        _message("agent_provider", "listing agents"),
    )
