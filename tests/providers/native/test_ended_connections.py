"""Connections the server or the network ended while they sat in the pool cost no operation
anything while the database is up: every road (a login, an ORM read such as ``list_agents``,
a read outside a transaction, a session check) is answered as if nothing had happened, after
the server terminated the store's connections, closed them while idle
(``idle_session_timeout``), or after a network that reset each one as its next statement was
sent."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from contextlib import AbstractContextManager, contextmanager, nullcontext
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials
from tests.conftest import TestDatabase
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_outage import PASSWORD, Seeded, native_gateway, seed
from tests.support.pg_admin import admin

# The server closes a connection idle this long (milliseconds); the test idles past it.
IDLE_LIMIT_MS = 200


def _admin(database: TestDatabase, statement: str) -> int:
    return admin(database.sync_url, statement)


def _terminate_others(database: TestDatabase) -> int:
    # Called on the loop's own thread: the farewells wait unread when the operation begins.
    return _admin(
        database,
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        " AND backend_type = 'client backend'",
    )


@contextmanager
def _idle_sessions_closed(database: TestDatabase) -> Iterator[None]:
    # For connections opened from now on: the store's are made after this.
    _admin(database, f'ALTER DATABASE "{database.name}" SET idle_session_timeout = {IDLE_LIMIT_MS}')
    try:
        yield
    finally:
        _admin(database, f'ALTER DATABASE "{database.name}" RESET idle_session_timeout')


@dataclass
class Fault:
    """How the store's connections end, between two operations."""

    name: str
    proxy: HoldingProxy | None = None

    async def strike(self, database: TestDatabase) -> None:
        if self.name == "terminated":
            assert _terminate_others(database) > 0
        elif self.name == "closed while idle":
            await asyncio.sleep(3 * IDLE_LIMIT_MS / 1000)
        else:
            assert self.proxy is not None and self.proxy.cut_open_connections() > 0


FAULTS = ["terminated", "closed while idle", "reset at the next statement"]


@pytest.fixture
async def seeded(native_config: Callable[..., Any]) -> Seeded:
    return await seed(native_config(enable_audit_log=False))


@pytest.fixture(params=FAULTS)
async def store_and_fault(
    request: pytest.FixtureRequest,
    native_config: Callable[..., Any],
    native_database: TestDatabase,
    seeded: Seeded,
) -> AsyncIterator[tuple[IAMGateway, Fault]]:
    fault = Fault(request.param)
    url = native_database.async_url
    with _setting(fault, native_database) as proxy:
        if proxy is not None:
            address = urlsplit(url)
            url = proxy.in_front_of(url, address.port or 5432)
            fault.proxy = proxy
        gateway = native_gateway(native_config(database_url=url, enable_audit_log=False))
        await gateway.initialize()
        try:
            yield gateway, fault
        finally:
            await gateway.close()


def _setting(fault: Fault, database: TestDatabase) -> AbstractContextManager[Any]:
    if fault.name == "closed while idle":
        return _idle_sessions_closed(database)
    if fault.name == "reset at the next statement":
        address = urlsplit(database.async_url)
        return holding_proxy(address.hostname or "127.0.0.1", address.port or 5432)
    return nullcontext()


async def _login(gateway: IAMGateway, seeded: Seeded) -> Any:
    result = await gateway.authenticate(
        PasswordCredentials(email=seeded.email, password=PASSWORD), seeded.organization_id
    )
    return result.is_ok


async def _agents(gateway: IAMGateway, seeded: Seeded) -> Any:
    agents = await gateway.list_agents(
        organization_id=seeded.organization_id, owner_user_id=seeded.user_id
    )
    return len(agents)


async def _user(gateway: IAMGateway, seeded: Seeded) -> Any:
    return (await gateway.get_user(seeded.user_id, seeded.organization_id)).value.id


async def _session(gateway: IAMGateway, seeded: Seeded) -> Any:
    return (await gateway.validate_session(seeded.session_token, seeded.organization_id)).value.id


ROADS: dict[str, Callable[[IAMGateway, Seeded], Awaitable[Any]]] = {
    "login": _login,
    "list_agents": _agents,
    "user read outside a transaction": _user,
    "session check": _session,
}


@pytest.mark.parametrize("road", list(ROADS))
async def test_every_road_is_answered_after_the_pools_connections_ended(
    store_and_fault: tuple[IAMGateway, Fault],
    native_database: TestDatabase,
    seeded: Seeded,
    road: str,
) -> None:
    gateway, fault = store_and_fault
    operation = ROADS[road]
    # Several connections in the pool, each used once and idle now.
    calm = await asyncio.gather(*[operation(gateway, seeded) for _ in range(3)])
    await fault.strike(native_database)
    after = await asyncio.gather(*[operation(gateway, seeded) for _ in range(3)])
    assert after == calm
    assert await operation(gateway, seeded) == calm[0]
