"""The shared contract checks, and the in-memory providers held to them."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

import pytest

from kavex.core.protocols import (
    AgentProvider,
    ApiKeyProvider,
    AuditHandler,
    AuthenticationProvider,
    DPoPProvider,
    FullstackProvider,
    OrganizationProvider,
    PartnerRegistryProvider,
    SessionProvider,
    SupportsInitialize,
    ThirdPartyIntegrationProvider,
    UserStoreProvider,
)
from tests.support import memory_providers as memory
from tests.support.contracts import assert_satisfies, contract_problems


@runtime_checkable
class Greeter(Protocol):
    @property
    def name(self) -> str: ...

    async def greet(self, who: str, times: int = 1, *, loud: bool = False) -> str: ...

    def count(self) -> int: ...


class GoodGreeter:
    name = "good"

    async def greet(self, who: str, times: int = 1, extra: str = "", *, loud: bool = False) -> str:
        return who

    def count(self) -> int:
        return 0


def _variant(**members: Any) -> object:
    return type("Variant", (GoodGreeter,), members)()


async def _async_count(self: object) -> int:
    return 0


def _sync_greet(self: object, who: str, times: int = 1, *, loud: bool = False) -> str:
    return who


async def _renamed(self: object, whom: str, times: int = 1, *, loud: bool = False) -> str:
    return whom


async def _positional_loud(self: object, who: str, times: int = 1, loud: bool = False) -> str:
    return who


async def _no_default(self: object, who: str, times: int, *, loud: bool = False) -> str:
    return who


async def _extra_required(
    self: object, who: str, times: int = 1, scope: str = "", *, loud: bool = False, tag: str
) -> str:
    return who


def _name_method(self: object) -> str:
    return "x"


def test_a_provider_that_keeps_the_contract_passes_with_optional_extras() -> None:
    assert contract_problems(GoodGreeter(), Greeter) == []


@pytest.mark.parametrize(
    ("members", "problem"),
    [
        ({"greet": None}, "Greeter.greet: must be callable"),
        ({"count": _async_count}, "Greeter.count: must be synchronous"),
        ({"greet": _sync_greet}, "Greeter.greet: must be a coroutine function"),
        ({"greet": _renamed}, "Greeter.greet: parameter 1 must be 'who', by position or name"),
        ({"greet": _positional_loud}, "Greeter.greet: 'loud' must be a keyword-only parameter"),
        ({"greet": _no_default}, "Greeter.greet: 'times' must have a default"),
        ({"greet": _extra_required}, "Greeter.greet: extra parameter 'tag' must have a default"),
        ({"name": _name_method}, "Greeter.name: must be an attribute, not a method"),
    ],
)
def test_each_breach_is_named(members: dict[str, Any], problem: str) -> None:
    assert problem in contract_problems(_variant(**members), Greeter)


def test_a_missing_member_fails_the_instance_check_too() -> None:
    class Mute:
        name = "mute"

        def count(self) -> int:
            return 0

    assert contract_problems(Mute(), Greeter) == [
        "Greeter: instance check fails",
        "Greeter.greet: missing",
    ]
    with pytest.raises(AssertionError, match="Mute breaks its contracts"):
        assert_satisfies(Mute(), Greeter)


@pytest.mark.parametrize(
    ("factory", "contracts"),
    [
        (memory.MemoryAuthProvider, [AuthenticationProvider, SupportsInitialize]),
        (memory.MemorySessionProvider, [SessionProvider, SupportsInitialize]),
        (memory.MemoryUserStore, [UserStoreProvider, OrganizationProvider, SupportsInitialize]),
        (memory.MemoryFullstackProvider, [FullstackProvider, SupportsInitialize]),
        (memory.MemoryApiKeyProvider, [ApiKeyProvider, SupportsInitialize]),
        (memory.MemoryAgentProvider, [AgentProvider, SupportsInitialize]),
        (memory.MemoryDPoPProvider, [DPoPProvider]),
        (memory.MemoryPartnerRegistry, [PartnerRegistryProvider, SupportsInitialize]),
        (memory.MemoryThirdPartyProvider, [ThirdPartyIntegrationProvider, SupportsInitialize]),
        (memory.RecordingAuditHandler, [AuditHandler]),
    ],
    ids=lambda value: getattr(value, "__name__", ""),
)
def test_memory_providers_keep_their_contracts(factory: type, contracts: list[type]) -> None:
    assert_satisfies(factory(), *contracts)


def test_a_store_without_organisation_operations_is_no_fullstack_provider() -> None:
    class Partial(memory.MemoryAuthProvider, memory.MemorySessionProvider):
        pass

    assert not isinstance(Partial(), FullstackProvider)
    assert "FullstackProvider.create_user: missing" in contract_problems(
        Partial(), FullstackProvider
    )
