"""Start, stop and health of the gateway's providers."""

from __future__ import annotations

import asyncio
from types import SimpleNamespace
from typing import Any
from unittest.mock import AsyncMock

import pytest

from kavex.core.gateway import IAMGateway
from tests.support.memory_providers import (
    MemoryAgentProvider,
    MemoryApiKeyProvider,
    MemoryAuthProvider,
    MemoryDPoPProvider,
    MemoryFullstackProvider,
    MemoryPartnerRegistry,
    MemorySessionProvider,
    MemoryUserStore,
)


class Visits:
    """A provider that records its lifecycle calls in a shared list."""

    def __init__(self, name: str, journal: list[str], fail_on: str | None = None) -> None:
        self.name, self.journal, self.fail_on = name, journal, fail_on

    async def initialize(self) -> None:
        self._visit("initialize")

    async def close(self) -> None:
        self._visit("close")

    def _visit(self, what: str) -> None:
        self.journal.append(f"{what}:{self.name}")
        if what == self.fail_on:
            raise RuntimeError(f"{self.name} failed to {what}")


def nine(journal: list[str], failing: str | None = None, fail_on: str | None = None) -> IAMGateway:
    names = ("auth", "users", "sessions", "orgs", "keys", "third", "dpop", "agents", "partners")
    providers = [Visits(n, journal, fail_on if n == failing else None) for n in names]
    return IAMGateway(*providers)  # type: ignore[arg-type]


async def test_a_fullstack_provider_is_started_and_stopped_once_but_checked_per_slot() -> None:
    provider = MemoryFullstackProvider()
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    await gateway.initialize()
    await gateway.close()
    assert (provider.initialize_calls, provider.close_calls) == (2, 1)

    health = await gateway.health_check()
    assert health.is_ok
    assert list(health.value.items()) == [
        ("auth_provider", True),
        ("user_store", True),
        ("session_provider", True),
        ("organization_provider", True),
    ]


async def test_distinct_providers_of_one_class_are_each_visited() -> None:
    first, second = MemoryUserStore(), MemoryUserStore()
    gateway = IAMGateway(user_store=first, organization_provider=second)
    await gateway.initialize()
    await gateway.close()
    assert [(p.initialize_calls, p.close_calls) for p in (first, second)] == [(1, 1), (1, 1)]


async def test_providers_are_visited_in_slot_order_and_an_initialize_error_stops_the_walk() -> None:
    journal: list[str] = []
    gateway = nine(journal, failing="keys", fail_on="initialize")
    with pytest.raises(RuntimeError, match="keys failed to initialize"):
        await gateway.initialize()
    assert journal == [
        "initialize:auth",
        "initialize:users",
        "initialize:sessions",
        "initialize:orgs",
        "initialize:keys",
    ]

    journal.clear()
    await gateway.close()
    assert [entry.split(":")[1] for entry in journal] == [
        "auth",
        "users",
        "sessions",
        "orgs",
        "keys",
        "third",
        "dpop",
        "agents",
        "partners",
    ]


async def test_close_stops_every_provider_and_then_raises_the_first_failure(
    caplog: pytest.LogCaptureFixture,
) -> None:
    journal: list[str] = []
    gateway = nine(journal, failing="sessions", fail_on="close")
    agents = gateway.agent_provider
    assert isinstance(agents, Visits)
    agents.fail_on = "close"
    with pytest.raises(RuntimeError, match="sessions failed to close"):
        await gateway.close()
    assert len(journal) == 9
    assert caplog.messages == ["Failed to close provider Visits"]  # the later failure is kept


async def test_providers_without_the_capabilities_are_skipped() -> None:
    class Bare:
        async def health_check(self) -> bool:
            return True

    gateway = IAMGateway(agent_provider=Bare())  # type: ignore[arg-type]
    await gateway.initialize()
    await gateway.close()
    assert (await gateway.health_check()).value == {"agent_provider": True}


async def test_the_partner_registry_is_started_but_never_health_checked() -> None:
    registry = MemoryPartnerRegistry()
    gateway = IAMGateway(partner_registry=registry)
    await gateway.initialize()
    await gateway.close()
    assert (registry.initialize_calls, registry.close_calls) == (1, 1)
    assert (await gateway.health_check()).value == {}


class OddHealth(MemoryApiKeyProvider):
    def __init__(self, answer: Any) -> None:
        super().__init__()
        self.answer = answer

    async def health_check(self) -> Any:
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class SyncHealth(MemoryAgentProvider):
    def health_check(self) -> bool:  # type: ignore[override]
        return True


async def test_health_reports_each_slot_and_counts_failures_as_unhealthy() -> None:
    sick = MemorySessionProvider()
    sick.healthy = False
    gateway = IAMGateway(
        auth_provider=MemoryAuthProvider(),
        session_provider=sick,
        api_key_provider=OddHealth(RuntimeError("down")),
        third_party_provider=OddHealth("degraded"),  # type: ignore[arg-type]
        dpop_provider=MemoryDPoPProvider(),  # its contract declares no health check
        agent_provider=SyncHealth(),
    )
    health = await gateway.health_check()
    assert health.is_ok
    # The DPoP provider offers none, so it is left out instead of counted unhealthy.
    assert health.value == {
        "auth_provider": True,
        "session_provider": False,
        "api_key_provider": False,
        "third_party_provider": "degraded",
        "agent_provider": False,
    }


class CheckedDPoP(MemoryDPoPProvider):
    def __init__(self, healthy: bool) -> None:
        super().__init__()
        self.healthy = healthy

    async def health_check(self) -> bool:
        return self.healthy


@pytest.mark.parametrize("healthy", [True, False])
async def test_a_dpop_provider_that_offers_a_health_check_is_reported(healthy: bool) -> None:
    gateway = IAMGateway(auth_provider=MemoryAuthProvider(), dpop_provider=CheckedDPoP(healthy))
    health = await gateway.health_check()
    assert health.value == {"auth_provider": True, "dpop_provider": healthy}


async def test_cancelling_a_health_check_is_not_swallowed() -> None:
    started = asyncio.Event()

    class Hangs(MemoryApiKeyProvider):
        async def health_check(self) -> bool:
            started.set()
            await asyncio.Event().wait()
            return True

    task = asyncio.create_task(IAMGateway(api_key_provider=Hangs()).health_check())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_an_api_key_only_gateway_reports_one_entry() -> None:
    gateway = IAMGateway(api_key_provider=MemoryApiKeyProvider())
    assert (await gateway.health_check()).value == {"api_key_provider": True}


async def test_each_provider_is_probed_once_and_all_side_by_side() -> None:
    probes: list[str] = []
    all_in = asyncio.Event()

    def meet(name: str) -> Any:
        async def health_check() -> bool:
            probes.append(name)
            if len(probes) == 2:
                all_in.set()
            # Healthy only once the other probe has begun: probes in turn never meet.
            try:
                await asyncio.wait_for(all_in.wait(), 5)
            except TimeoutError:
                return False
            return True

        return health_check

    everything, agents = MemoryFullstackProvider(), MemoryAgentProvider()
    everything.health_check = meet("everything")  # type: ignore[method-assign]
    agents.health_check = meet("agents")  # type: ignore[method-assign]
    gateway = IAMGateway(
        auth_provider=everything,
        user_store=everything,
        session_provider=everything,
        organization_provider=everything,
        agent_provider=agents,
    )
    health = await gateway.health_check()
    assert list(health.value.items()) == [
        ("auth_provider", True),
        ("user_store", True),
        ("session_provider", True),
        ("organization_provider", True),
        ("agent_provider", True),
    ]
    assert sorted(probes) == ["agents", "everything"]


async def test_a_mocked_provider_is_closed_and_the_slots_are_walked_at_every_call() -> None:
    provider = AsyncMock()
    gateway = IAMGateway(user_store=provider)
    await gateway.close()
    provider.close.assert_awaited_once_with()

    # A member that comes later counts at the next call: nothing was decided at construction.
    journal: list[str] = []
    late = SimpleNamespace()
    gateway = IAMGateway(user_store=late)  # type: ignore[arg-type]
    await gateway.initialize()
    await gateway.close()
    visits = Visits("late", journal)
    late.initialize, late.close = visits.initialize, visits.close
    await gateway.initialize()
    await gateway.close()
    assert journal == ["initialize:late", "close:late"]
