"""Gateway construction, provider slots, factories, and audit wiring and emission."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from kavex.core.audit_context import clear_audit_context, set_audit_context
from kavex.core.audit_handlers import CallbackAuditHandler
from kavex.core.exceptions import ConfigurationError
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.audit import AuditEvent, AuditEventType
from tests.support.memory_providers import (
    MemoryAgentProvider,
    MemoryApiKeyProvider,
    MemoryAuthProvider,
    MemoryDPoPProvider,
    MemoryFullstackProvider,
    MemoryPartnerRegistry,
    MemorySessionProvider,
    MemoryThirdPartyProvider,
    MemoryUserStore,
    RecordingAuditHandler,
)

NO_PROVIDER = (
    "At least one provider must be configured: auth_provider, user_store, api_key_provider, "
    "agent_provider, or partner_registry"
)
JIT_NEEDS_STORE = "user_store must be configured when JIT provisioning is enabled"

SLOTS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "third_party_provider",
    "dpop_provider",
    "agent_provider",
    "partner_registry",
)


@pytest.fixture(autouse=True)
def _no_audit_context() -> Any:
    clear_audit_context()
    yield
    clear_audit_context()


class WithFactory(MemoryApiKeyProvider):
    """An API key provider that offers an audit handler of its own."""

    def __init__(self, handler: Any = None, fail: bool = False) -> None:
        super().__init__()
        self.handler = handler
        self.fail = fail
        self.factory_calls = 0

    def create_audit_handler(self) -> Any:
        self.factory_calls += 1
        if self.fail:
            raise RuntimeError("factory broke")
        return self.handler


class FullstackWithAgents(MemoryFullstackProvider, MemoryAgentProvider):
    def __init__(self) -> None:
        MemoryFullstackProvider.__init__(self)
        MemoryAgentProvider.__init__(self)


class FullstackWithMembers(MemoryFullstackProvider):
    def __init__(self, **members: Any) -> None:
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)


class FullstackWithKeyOperations(MemoryFullstackProvider, MemoryApiKeyProvider):
    def __init__(self) -> None:
        MemoryFullstackProvider.__init__(self)
        MemoryApiKeyProvider.__init__(self)


def event(**fields: Any) -> AuditEvent:
    return AuditEvent(event_type=AuditEventType.LOGOUT, **fields)


@pytest.mark.parametrize(
    "providers",
    [
        {},
        {"session_provider": MemorySessionProvider()},
        {"organization_provider": MemoryUserStore()},
        {"third_party_provider": MemoryThirdPartyProvider()},
        {"dpop_provider": MemoryDPoPProvider()},
        {
            "session_provider": MemorySessionProvider(),
            "organization_provider": MemoryUserStore(),
            "third_party_provider": MemoryThirdPartyProvider(),
            "dpop_provider": MemoryDPoPProvider(),
        },
        {"enable_jit_provisioning": True},
    ],
    ids=["nothing", "session", "organization", "third-party", "dpop", "all-four", "jit-only"],
)
def test_a_gateway_that_serves_nothing_is_refused(providers: dict[str, Any]) -> None:
    with pytest.raises(ConfigurationError) as raised:
        IAMGateway(**providers)
    assert str(raised.value) == NO_PROVIDER
    assert raised.value.error_code == "configuration_error"


@pytest.mark.parametrize(
    ("slot", "provider"),
    [
        ("auth_provider", MemoryAuthProvider()),
        ("user_store", MemoryUserStore()),
        ("api_key_provider", MemoryApiKeyProvider()),
        ("agent_provider", MemoryAgentProvider()),
        ("partner_registry", MemoryPartnerRegistry()),
    ],
)
def test_one_serving_provider_is_enough(slot: str, provider: Any) -> None:
    gateway = IAMGateway(**{slot: provider})
    assert getattr(gateway, slot) is provider
    assert all(getattr(gateway, other) is None for other in SLOTS if other != slot)


def test_jit_provisioning_needs_a_user_store() -> None:
    with pytest.raises(ConfigurationError, match=JIT_NEEDS_STORE):
        IAMGateway(auth_provider=MemoryAuthProvider(), enable_jit_provisioning=True)
    IAMGateway(user_store=MemoryUserStore(), enable_jit_provisioning=True)


def test_constructor_takes_its_parameters_by_position_and_the_accessors_give_them_back() -> None:
    providers = [
        MemoryAuthProvider(),
        MemoryUserStore(),
        MemorySessionProvider(),
        MemoryUserStore(),
        MemoryApiKeyProvider(),
        MemoryThirdPartyProvider(),
        MemoryDPoPProvider(),
        MemoryAgentProvider(),
        MemoryPartnerRegistry(),
    ]
    gateway = IAMGateway(*providers, False, AuditConfig(), "key", None)
    assert all(getattr(gateway, s) is p for s, p in zip(SLOTS, providers, strict=True))


def test_service_and_agent_factories() -> None:
    with pytest.raises(ConfigurationError, match=NO_PROVIDER):
        IAMGateway.for_service_auth(None)  # type: ignore[arg-type]
    keys = MemoryApiKeyProvider()
    assert IAMGateway.for_service_auth(keys).api_key_provider is keys

    gateway = IAMGateway.for_agent_auth(None, "k" * 32, api_key_provider=keys)  # type: ignore[arg-type]
    assert gateway.api_key_provider is keys
    assert gateway.agent_provider is None
    assert gateway.mint_principal_jwt("user-1").is_ok  # the key given here signs


def test_from_fullstack_provider_fills_the_core_slots_with_one_object() -> None:
    provider = MemoryFullstackProvider()
    gateway = IAMGateway.from_fullstack_provider(provider, enable_jit_provisioning=True)
    for slot in ("auth_provider", "user_store", "session_provider", "organization_provider"):
        assert getattr(gateway, slot) is provider
    assert gateway.agent_provider is None
    assert gateway.partner_registry is None
    assert gateway.api_key_provider is None
    assert gateway.third_party_provider is None


AGENTS, PARTNERS, KEYS, DPOP = (
    MemoryAgentProvider(),
    MemoryPartnerRegistry(),
    MemoryApiKeyProvider(),
    MemoryDPoPProvider(),
)


@pytest.mark.parametrize(
    ("build", "slot", "expected"),
    [
        (FullstackWithAgents, "agent_provider", "itself"),
        (lambda: FullstackWithMembers(agent_provider=AGENTS), "agent_provider", AGENTS),
        (lambda: FullstackWithMembers(partner_registry=PARTNERS), "partner_registry", PARTNERS),
        (lambda: FullstackWithMembers(api_key_provider=KEYS), "api_key_provider", KEYS),
        (FullstackWithKeyOperations, "api_key_provider", None),
    ],
    ids=["agent-protocol", "agent-member", "partner-member", "api-key-member", "api-key-protocol"],
)
def test_from_fullstack_provider_takes_optional_capabilities(
    build: Any, slot: str, expected: Any
) -> None:
    provider = build()
    gateway = IAMGateway.from_fullstack_provider(provider, dpop_provider=DPOP)
    assert getattr(gateway, slot) is (provider if expected == "itself" else expected)
    assert gateway.dpop_provider is DPOP
    assert gateway.third_party_provider is None


def test_audit_configs_do_not_share_handler_lists() -> None:
    first, second = AuditConfig(), AuditConfig()
    assert first.handlers == [] and first.handlers is not second.handlers
    handler = RecordingAuditHandler()
    assert AuditConfig(None, [handler]).handlers == [handler]


# Audit wiring


def test_one_provider_in_several_slots_is_asked_for_a_handler_once() -> None:
    handler = RecordingAuditHandler()
    provider = WithFactory(handler)
    gateway = IAMGateway(api_key_provider=provider, third_party_provider=provider)
    assert provider.factory_calls == 1
    assert gateway._audit_handlers == [handler]


def test_auto_wired_handlers_follow_slot_order() -> None:
    first, second = RecordingAuditHandler(), RecordingAuditHandler()
    agents = MemoryAgentProvider()
    agents.create_audit_handler = lambda: second  # type: ignore[attr-defined]
    gateway = IAMGateway(api_key_provider=WithFactory(first), agent_provider=agents)
    assert gateway._audit_handlers == [first, second]


def test_factories_that_give_nothing_or_fail_add_nothing(caplog: pytest.LogCaptureFixture) -> None:
    silent, broken = WithFactory(None), WithFactory(fail=True)
    without = MemoryAgentProvider()
    without.create_audit_handler = None  # type: ignore[attr-defined]
    with caplog.at_level(logging.ERROR, logger="kavex.core.gateway"):
        gateway = IAMGateway(
            api_key_provider=silent, third_party_provider=broken, agent_provider=without
        )
    assert gateway._audit_handlers == []
    assert [r.getMessage() for r in caplog.records] == [
        "Failed to build audit handler from provider WithFactory; skipping auto-wire for this "
        "provider"
    ]
    assert caplog.records[0].exc_info is not None


def test_a_failing_factory_runs_even_when_the_configuration_is_then_refused() -> None:
    provider = WithFactory(RecordingAuditHandler())
    with pytest.raises(ConfigurationError):
        IAMGateway(third_party_provider=provider)
    assert provider.factory_calls == 1


def test_an_audit_config_replaces_auto_wiring() -> None:
    provider = WithFactory(RecordingAuditHandler())
    gateway = IAMGateway(api_key_provider=provider, audit_config=AuditConfig())
    assert gateway._audit_handlers == []
    assert provider.factory_calls == 0


def test_configured_handlers_then_the_callback_receive_events_in_order() -> None:
    seen: list[str] = []
    first, second = RecordingAuditHandler(), RecordingAuditHandler()
    config = AuditConfig(
        callback=lambda e: seen.append("callback"), handlers=[first, second, first]
    )
    gateway = IAMGateway(api_key_provider=MemoryApiKeyProvider(), audit_config=config)
    config.handlers.clear()  # the gateway keeps a list of its own

    gateway._emit_audit_event(event())

    assert len(first.events) == 2 and len(second.events) == 1
    assert seen == ["callback"]
    assert isinstance(gateway._audit_handlers[-1], CallbackAuditHandler)


# Emission


def gateway_with(*handlers: Any) -> IAMGateway:
    return IAMGateway(
        api_key_provider=MemoryApiKeyProvider(), audit_config=AuditConfig(handlers=list(handlers))
    )


def test_emission_completes_missing_client_fields_from_the_request_context() -> None:
    recorder = RecordingAuditHandler()
    set_audit_context(ip_address="203.0.113.7", user_agent="agent/1")
    emitted = event(user_agent="")
    gateway_with(recorder)._emit_audit_event(emitted)
    assert recorder.events == [emitted]
    assert emitted.ip_address == "203.0.113.7"  # the caller's object is completed in place
    assert emitted.user_agent == ""  # a value already there stays, even an empty one


def test_a_context_without_address_leaves_the_event_without_one() -> None:
    set_audit_context(user_agent="agent/1")
    emitted = event(user_agent="own")
    gateway_with()._emit_audit_event(emitted)  # no handlers: the event is still completed
    assert (emitted.ip_address, emitted.user_agent) == (None, "own")


def test_without_context_the_event_passes_unchanged() -> None:
    emitted = event()
    before = emitted.model_dump()
    gateway_with(RecordingAuditHandler())._emit_audit_event(emitted)
    assert emitted.model_dump() == before


def test_a_failing_handler_is_logged_and_the_next_still_receives_the_event(
    caplog: pytest.LogCaptureFixture,
) -> None:
    broken, working = RecordingAuditHandler(fail=True), RecordingAuditHandler()
    with caplog.at_level(logging.ERROR, logger="kavex.core.gateway"):
        gateway_with(broken, working)._emit_audit_event(event())
    assert len(working.events) == 1
    assert [r.getMessage() for r in caplog.records] == [
        "Error in audit handler RecordingAuditHandler"
    ]
