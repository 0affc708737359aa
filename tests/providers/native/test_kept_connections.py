"""The connections the hot reads keep between reads stay the engine's: no other operation
waits for one that sits idle, they are never more than the pool's size nor older than its
recycling age, one the server dropped is replaced unseen, and closing the store gives them all
back. (A caller that gives up on a read: tests/providers/native/test_cancellation.py.)"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Any

import pytest
from psycopg2 import connect
from sqlalchemy import text

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.request_deadline import RequestDeadline
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support.native_outage import Seeded, seed


@pytest.fixture
async def seeded(native_config: Callable[..., Any]) -> Seeded:
    return await seed(native_config(enable_audit_log=False))


def _store(native_provider_of: Callable[..., Any], **settings: Any) -> NativeProvider:
    store: NativeProvider = native_provider_of(
        NativeProvider, settings={"enable_audit_log": False, **settings}
    )
    return store


async def _session_user_id(store: NativeProvider, seeded: Seeded) -> str | None:
    user = await store.validate_session(seeded.session_token, seeded.organization_id)
    return None if user is None else user.id


@asynccontextmanager
async def _holding_a_connection(store: NativeProvider) -> AsyncIterator[None]:
    """Another operation holds a connection of the pool (a kept one when the pool has none
    idle) while the block runs."""
    async with store.engine.connect() as held:
        await held.execute(text("SELECT 1"))
        yield


async def test_no_operation_waits_for_a_connection_the_hot_reads_keep_idle(
    native_provider_of: Callable[..., Any], seeded: Seeded
) -> None:
    # A pool of two: the session check keeps one; another operation holds the other; a third
    # needs the kept one, and would wait out pool_timeout (an outage) were it kept from it.
    store = _store(native_provider_of, pool_size=2, max_overflow=0, pool_timeout=2)
    assert await _session_user_id(store, seeded) == seeded.user_id
    async with _holding_a_connection(store):
        assert await store.get_organization(seeded.organization_id) is not None
    checks = [_session_user_id(store, seeded) for _ in range(6)]
    reads = [store.get_organization(seeded.organization_id) for _ in range(6)]
    answers = await asyncio.gather(*checks, *reads)
    assert answers[:6] == [seeded.user_id] * 6
    assert all(organization is not None for organization in answers[6:])


@pytest.mark.parametrize(
    ("settings", "kept_after_reads"),
    [
        ({"pool_size": 2}, 2),  # five reads at once: two kept, the pool's size
        ({"pool_size": 2, "pool_recycle": 0}, 0),  # at the recycling age: all given back
    ],
    ids=["pool size", "recycle"],
)
async def test_the_hot_reads_keep_no_more_than_the_pool_would(
    native_provider_of: Callable[..., Any],
    seeded: Seeded,
    settings: dict[str, Any],
    kept_after_reads: int,
) -> None:
    store = _store(native_provider_of, **settings)
    answers = await asyncio.gather(*[_session_user_id(store, seeded) for _ in range(5)])
    assert answers == [seeded.user_id] * 5
    assert store.engine.pool.checkedout() == kept_after_reads  # type: ignore[attr-defined]
    await store.close()
    assert store.engine.pool.checkedout() == 0  # type: ignore[attr-defined]


async def test_a_kept_connection_the_server_dropped_is_replaced_unseen(
    native_provider_of: Callable[..., Any], native_database: TestDatabase, seeded: Seeded
) -> None:
    store = _store(native_provider_of)
    assert await _session_user_id(store, seeded) == seeded.user_id
    with connect(native_database.sync_url) as admin, admin.cursor() as cursor:
        cursor.execute(
            "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        )
        (dropped,) = cursor.fetchone()
    assert dropped >= 1
    assert await _session_user_id(store, seeded) == seeded.user_id
    assert await _session_user_id(store, seeded) == seeded.user_id


async def test_a_burst_beyond_the_pool_is_served_and_other_operations_get_their_turn(
    native_provider_of: Callable[..., Any], seeded: Seeded
) -> None:
    # Reads beyond the pool wait for the connections other reads give back; an operation that
    # needs the pool meanwhile is served within pool_timeout, never starved by reads that pass
    # connections among themselves.
    store = _store(native_provider_of, pool_size=2, max_overflow=0, pool_timeout=3)
    assert await _session_user_id(store, seeded) == seeded.user_id
    reading = True

    async def reader() -> int:
        answered = 0
        while reading:
            assert await _session_user_id(store, seeded) == seeded.user_id
            answered += 1
        return answered

    readers = [asyncio.create_task(reader()) for _ in range(12)]
    try:
        for _ in range(5):
            assert await store.get_organization(seeded.organization_id) is not None
    finally:
        reading = False
        answered = await asyncio.gather(*readers)
    assert all(count >= 1 for count in answered)
    answers = await asyncio.gather(*[_session_user_id(store, seeded) for _ in range(30)])
    assert answers == [seeded.user_id] * 30


async def test_a_read_waits_no_longer_than_pool_timeout_for_a_connection(
    native_provider_of: Callable[..., Any], seeded: Seeded
) -> None:
    store = _store(native_provider_of, pool_size=1, max_overflow=0, pool_timeout=0.5)
    assert await _session_user_id(store, seeded) == seeded.user_id  # keeps the only one
    async with _holding_a_connection(store):  # takes it back from the reads
        with pytest.raises(ProviderUnavailableError, match="within pool_timeout"):
            await _session_user_id(store, seeded)
    assert await _session_user_id(store, seeded) == seeded.user_id


async def test_each_read_waiting_for_a_connection_gives_up_at_its_own_bound(
    native_provider_of: Callable[..., Any], seeded: Seeded
) -> None:
    # One read waits within pool_timeout; a later one, whose request has little time left,
    # gives up first, and the first is still served when a connection comes free.
    store = _store(native_provider_of, pool_size=1, max_overflow=0, pool_timeout=5)
    assert await _session_user_id(store, seeded) == seeded.user_id
    async with _holding_a_connection(store):
        patient = asyncio.create_task(_session_user_id(store, seeded))
        await asyncio.sleep(0.05)  # waiting, within pool_timeout
        hurried = RequestDeadline()
        hurried.remaining(0.0, 0.2)  # the request's time runs out 0.2 s from now
        with hurried.in_force(), pytest.raises(ProviderUnavailableError):
            await _session_user_id(store, seeded)
        assert not patient.done()
    assert await patient == seeded.user_id


def _backends(database: TestDatabase) -> set[int]:
    with connect(database.sync_url) as admin, admin.cursor() as cursor:
        cursor.execute(
            "SELECT pid FROM pg_stat_activity"
            " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        )
        return {pid for (pid,) in cursor.fetchall()}


async def test_a_kept_connection_past_the_recycling_age_is_renewed_before_a_read_uses_it(
    native_provider_of: Callable[..., Any], native_database: TestDatabase, seeded: Seeded
) -> None:
    # What pool_recycle is for: a connection a firewall may have dropped unseen is never used.
    store = _store(native_provider_of, pool_recycle=1)
    assert await _session_user_id(store, seeded) == seeded.user_id
    kept = _backends(native_database)
    await asyncio.sleep(1.2)
    assert await _session_user_id(store, seeded) == seeded.user_id
    assert not kept & _backends(native_database)
