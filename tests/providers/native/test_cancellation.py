"""A native operation whose caller gives up (its task cancelled, here by a time limit of the
caller's) leaves no connection of the store inside a transaction or checked out: neither while
its statement waits on a lock, nor just as the statement's answer arrives, when the driver may
have stopped between two messages of the statement. The locked table can be locked again at
once, and the store answers the next call."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support.native_outage import Seeded, seed
from tests.support.pg_locks import table_locked

Operation = Callable[[NativeProvider, Seeded], Awaitable[object]]

# Each operation with the table its first statement reads, which the test holds locked.
OPERATIONS: dict[str, tuple[str, Operation]] = {
    "validate_session": (
        "kavex.sessions",
        lambda store, seeded: store.validate_session(seeded.session_token, seeded.organization_id),
    ),
    "validate_session_with_permissions": (
        "kavex.sessions",
        lambda store, seeded: store.validate_session_with_permissions(
            seeded.session_token, seeded.organization_id
        ),
    ),
    "check_permission": (
        "kavex.user_permissions",
        lambda store, seeded: store.check_permission(
            seeded.user_id, "docs:read", seeded.organization_id
        ),
    ),
    "validate_api_key": (
        "kavex.api_keys",
        lambda store, seeded: store.validate_api_key(seeded.api_key),
    ),
    "get_user_by_id": (
        "kavex.users",
        lambda store, seeded: store.get_user_by_id(seeded.user_id, seeded.organization_id),
    ),
}
MOMENTS = ["while its statement waits", "as its statement's answer arrives"]
# The operation's connection: checked out for it, or one an earlier read of the store kept.
CONNECTIONS = ["fresh", "kept"]


@pytest.fixture
async def seeded(native_config: Callable[..., Any]) -> Seeded:
    return await seed(native_config(enable_audit_log=False))


@pytest.mark.parametrize("connection", CONNECTIONS)
@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("operation", OPERATIONS)
async def test_a_cancelled_operation_leaves_no_connection_inside_a_transaction(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    seeded: Seeded,
    operation: str,
    moment: str,
    connection: str,
) -> None:
    table, call = OPERATIONS[operation]
    # A pool of its own: none of the store's statements is prepared on its connections yet.
    store: NativeProvider = native_provider_of(NativeProvider, settings={"enable_audit_log": False})
    await store.initialize()
    expected = await call(store, seeded)
    store = native_provider_of(NativeProvider, settings={"enable_audit_log": False})
    await store.initialize()
    if connection == "kept":
        assert await call(store, seeded) == expected
    loop = asyncio.get_running_loop()
    limits: list[asyncio.Timeout] = []

    async def caller() -> object:
        async with asyncio.timeout(None) as limit:
            limits.append(limit)
            return await call(store, seeded)

    with table_locked(native_database.sync_url, table) as lock:
        task = asyncio.create_task(caller())
        await asyncio.to_thread(lock.wait_for_waiters, 1)
        if moment == MOMENTS[1]:
            # The loop does not run meanwhile: the answer and the end of the caller's time
            # are there together when it does.
            lock.release_to(lock.waiter())
        limits[0].reschedule(loop.time())
        with pytest.raises(TimeoutError):
            await task
    with table_locked(native_database.sync_url, table):
        pass  # taken at once: no session of the store holds a lock on the table
    assert store.engine.pool.checkedout() == 0
    assert await call(store, seeded) == expected
