"""The native audit trail on a real database: rows, batches, faults, bursts and shutdown."""

from __future__ import annotations

import asyncio
import json
import logging
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from datetime import date, datetime, timedelta, timezone
from typing import Any
from urllib.parse import urlsplit

import psycopg2
import pytest
from sqlalchemy import delete, func, select

from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from kavex.providers.native.mixins.audit import NativeAuditMixin, _audit_row, _Queued
from kavex.providers.native.models import AuditEventModel
from tests.conftest import TestDatabase
from tests.support.caller_text_calls import ForgedText
from tests.support.holding_proxy import holding_proxy
from tests.support.native_migrations import connect

LOGGER = "kavex.providers.native.mixins.audit"
NOON = datetime(2026, 3, 1, 12, 0)


def _event(n: int = 0, **fields: Any) -> AuditEvent:
    fields.setdefault("message", f"m{n}")
    return AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS, **fields)


# Rows


@pytest.mark.parametrize(
    ("fields", "column", "stored"),
    [
        ({"user_agent": "u" * 600}, "user_agent", "u" * 512),
        ({"user_agent": "u" * 512}, "user_agent", "u" * 512),
        ({"user_agent": ""}, "user_agent", None),
        ({"ip_address": "1" * 60}, "ip_address", "1" * 45),
        ({"resource_id": "r" * 300}, "resource_id", "r" * 255),
        ({"details": {}}, "details_json", None),
        ({"details": {"a": 1, "b": [True, None]}}, "details_json", '{"a": 1, "b": [true, null]}'),
        ({"details": {"name": "é"}}, "details_json", '{"name": "\\u00e9"}'),
        (
            {"timestamp": NOON.replace(tzinfo=timezone(timedelta(hours=7)))},
            "timestamp",
            NOON - timedelta(hours=7),
        ),
        ({"timestamp": NOON.replace(tzinfo=timezone.utc)}, "timestamp", NOON),
        ({"timestamp": NOON}, "timestamp", NOON),
        ({"severity": AuditSeverity.WARNING}, "severity", "warning"),
        ({}, "event_type", "login_success"),
    ],
)
def test_the_row_of_an_event(fields: dict, column: str, stored: Any) -> None:
    row = _audit_row(_Queued(_event(**fields), "the-id"))
    assert row[column] == stored
    assert row["id"] == "the-id"  # the one it was queued with
    assert "created_at" not in row  # the database fills it


async def test_each_event_handed_over_gets_its_own_id(make_native_provider) -> None:
    provider = make_native_provider(NativeAuditMixin, audit_flush_interval_seconds=60)
    event = _event()
    await provider._enqueue_audit_event(event)
    await provider._enqueue_audit_event(event)
    first, second = provider._audit_queue.get_nowait(), provider._audit_queue.get_nowait()
    assert first.event is second.event and first.id != second.id
    await provider._close_audit_buffer()


# Writes on the database


async def _fresh_provider(make_native_provider, audit_batch_size: int, **settings: Any) -> Any:
    """An audit provider on an empty table, flushing every 50 ms."""
    if "url" in settings:
        settings["database_url"] = settings.pop("url")
    provider = make_native_provider(
        NativeAuditMixin,
        audit_batch_size=audit_batch_size,
        audit_flush_interval_seconds=0.05,
        **settings,
    )
    await provider.initialize()
    async with provider._session_factory() as session:
        await session.execute(delete(AuditEventModel))
        await session.commit()
    return provider


@pytest.fixture
async def provider(make_native_provider) -> Any:
    return await _fresh_provider(make_native_provider, audit_batch_size=1)


async def _stored(provider: Any) -> list[str]:
    async with provider._session_factory() as session:
        return list((await session.execute(select(AuditEventModel.message))).scalars())


async def _count(provider: Any) -> int:
    async with provider._session_factory() as session:
        return await session.scalar(select(func.count()).select_from(AuditEventModel))


async def _until(condition: Callable[[], Any], attempts: int = 500) -> None:
    for _ in range(attempts):
        if await condition() if asyncio.iscoroutinefunction(condition) else condition():
            return
        await asyncio.sleep(0.02)
    raise AssertionError("condition never held")


async def test_a_batch_is_one_write_and_an_empty_one_none(provider: Any) -> None:
    await provider._write_audit_events([])
    await provider._write_audit_events([_event(1), _event(2)])
    await provider._write_audit_event(_event(3))
    assert sorted(await _stored(provider)) == ["m1", "m2", "m3"]


async def test_a_burst_of_ten_thousand_is_written_completely(
    make_native_provider, provider: Any
) -> None:
    # The default sizes: a queue of 500 that fills twenty times over.
    burst = make_native_provider(NativeAuditMixin)
    handler = burst.create_audit_handler()
    for n in range(10_000):
        handler.handle(_event(n))
    await burst.close()
    assert sorted(await _stored(provider)) == sorted(f"m{n}" for n in range(10_000))


async def test_a_poison_event_loses_only_itself(
    provider: Any, caplog: pytest.LogCaptureFixture
) -> None:
    good = [_event(n) for n in range(20)]
    # A time that has no UTC form: the one event that cannot be written.
    poison = _event(100, timestamp=datetime.min.replace(tzinfo=timezone(timedelta(hours=1))))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        for event in [*good[:10], poison, *good[10:]]:
            await provider._enqueue_audit_event(event)
        await provider._close_audit_buffer()
    assert sorted(await _stored(provider)) == sorted(e.message for e in good)
    dropped = [m for m in caplog.messages if m.startswith("Audit event dropped")]
    assert len(dropped) == 1


# Text a client chose, and the form it is kept in: escaped, as a session warning prints it.
CLIENT_TEXTS = {
    "a NUL": ("other-org\x00", "other-org\\x00"),
    "a lone surrogate": ("org-\udc80", "org-\\udc80"),
    "line breaks": ("a\r\nb", "a\\r\\nb"),
    "very long text": ("\x00" + "x" * 100_000, "\\x00" + "x" * 100_000),
}
# Every text of an event: each may carry what a client sent.
TEXT_FIELDS = [
    name for name, field in AuditEvent.model_fields.items() if field.annotation == str | None
]


@pytest.mark.parametrize(("sent", "kept"), CLIENT_TEXTS.values(), ids=list(CLIENT_TEXTS))
async def test_no_text_a_client_chose_loses_its_event(provider: Any, sent: str, kept: str) -> None:
    events = [_event(details={"field": field}, **{field: sent}) for field in TEXT_FIELDS]
    client_details = {"path": sent, sent: [sent], "day": date(2026, 1, 2)}
    events.append(_event(details={"field": "details", **client_details}))
    for event in events:
        await provider._enqueue_audit_event(event)
    await provider._close_audit_buffer()
    async with provider._session_factory() as session:
        rows = (await session.execute(select(AuditEventModel))).scalars().all()
    by_field = {json.loads(row.details_json)["field"]: row for row in rows}
    assert len(rows) == len(events) and len(by_field) == len(events)
    for field in TEXT_FIELDS:
        length = getattr(AuditEventModel, field).type.length or 4096
        assert getattr(by_field[field], field) == kept[:length], field
    stored = json.loads(by_field["details"].details_json)
    cut = kept[:4096]
    assert stored == {"field": "details", "path": cut, cut: [cut], "day": "2026-01-02"}


async def test_a_text_of_its_own_kind_is_kept_escaped_and_cut_all_the_same(
    provider: Any,
) -> None:
    sent, kept = CLIENT_TEXTS["very long text"]
    forged = ForgedText(sent)
    handler = provider.create_audit_handler()
    handler.handle(_event(details={"path": forged, forged: [forged]}, user_agent=forged))
    await provider.close()
    async with provider._session_factory() as session:
        row = (await session.execute(select(AuditEventModel))).scalar_one()
    cut = kept[:4096]
    assert json.loads(row.details_json) == {"path": cut, cut: [cut]}
    assert row.user_agent == kept[:512]


# Details holding keys JSON has no text for (the event's own keys are text), and the text
# each is kept under.
OTHER_KEYS = {
    "a pair": ((1, 2), "(1, 2)"),
    "a day": (date(2026, 1, 2), "2026-01-02"),
    "a time without zone": (datetime(2026, 1, 2, 3, 4), "2026-01-02 03:04:00"),
    "bytes": (b"k\x00", "b'k\\x00'"),
    "a frozen set": (frozenset({"x"}), "frozenset({'x'})"),
    "a number": (7, "7"),
    "none": (None, "null"),
}


@pytest.mark.parametrize(("key", "kept"), OTHER_KEYS.values(), ids=list(OTHER_KEYS))
async def test_details_keyed_by_what_is_no_text_keep_their_event(
    provider: Any, key: Any, kept: str
) -> None:
    details = {"by": {key: b"v"}, "at": datetime(2026, 1, 2)}
    await provider._enqueue_audit_event(_event(details=details))
    await provider._close_audit_buffer()
    async with provider._session_factory() as session:
        rows = (await session.execute(select(AuditEventModel.details_json))).scalars().all()
    assert [json.loads(row) for row in rows] == [
        {"by": {kept: "b'v'"}, "at": "2026-01-02 00:00:00"}
    ]


@contextmanager
def _table_away(database: TestDatabase) -> Iterator[None]:
    """The audit table renamed out of reach, and back afterwards."""

    def rename(old: str, new: str) -> None:
        conn = psycopg2.connect(database.sync_url)
        try:
            with conn, conn.cursor() as cur:
                cur.execute(f"ALTER TABLE kavex.{old} RENAME TO {new}")
        finally:
            conn.close()

    rename("audit_events", "audit_events_away")
    try:
        yield
    finally:
        rename("audit_events_away", "audit_events")


async def test_an_unreachable_table_for_a_while_loses_nothing(
    provider: Any, native_database: TestDatabase, caplog: pytest.LogCaptureFixture
) -> None:
    events = [_event(n) for n in range(10)]  # exactly what the queue holds
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with _table_away(native_database):
            for event in events:
                await provider._enqueue_audit_event(event)
            await _until(lambda: "Failed to flush 10 audit events to database" in caplog.messages)
        await _until(lambda: provider._audit_queue.empty())
    await provider._close_audit_buffer()
    assert sorted(await _stored(provider)) == sorted(e.message for e in events)
    assert not any("lost" in m or "dropped" in m.lower() for m in caplog.messages)


async def test_a_batch_whose_commit_answer_was_lost_is_stored_once(
    make_native_provider, native_database: TestDatabase
) -> None:
    """The server commits a flush, the answer never comes back (the connection is reset right
    after): the buffer sends the batch again, and every event still has exactly one row."""
    address = urlsplit(native_database.async_url)
    with holding_proxy(address.hostname or "127.0.0.1", address.port or 5432) as proxy:
        url = proxy.in_front_of(native_database.async_url, address.port or 5432)
        provider = await _fresh_provider(make_native_provider, audit_batch_size=50, url=url)
        handler = provider.create_audit_handler()
        proxy.cut_next_commit_answer()
        for n in range(20):
            handler.handle(_event(n))
        await _until(lambda: proxy.cut == 1)
        await _until(lambda: provider._audit_queue.empty())
        await provider._close_audit_buffer()
        assert sorted(await _stored(provider)) == sorted(f"m{n}" for n in range(20))


async def test_what_does_not_fit_the_queue_during_an_outage_is_reported(
    provider: Any, native_database: TestDatabase, caplog: pytest.LogCaptureFixture
) -> None:
    provider.config.audit_flush_interval_seconds = 60.0
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with _table_away(native_database):
            for n in range(11):
                await provider._enqueue_audit_event(_event(n))
        await provider._close_audit_buffer()
    assert "Audit event lost: queue still full after flush (event_type=login_success)" in (
        caplog.messages
    )
    assert sorted(await _stored(provider)) == sorted(f"m{n}" for n in range(10))


async def test_the_loop_gives_up_after_ten_failed_flushes_and_says_how_many(
    provider: Any, native_database: TestDatabase, caplog: pytest.LogCaptureFixture
) -> None:
    provider.config.audit_flush_interval_seconds = 0.0
    with caplog.at_level(logging.CRITICAL, logger=LOGGER), _table_away(native_database):
        for n in range(4):
            await provider._enqueue_audit_event(_event(n))
        await asyncio.wait_for(provider._audit_flush_task, timeout=60)
    assert caplog.messages == [
        "Audit flush loop stopped after 10 consecutive failures. Dropped 4 buffered events that "
        "could not be persisted. ConsoleAuditHandler continues to capture events."
    ]
    # The next event starts over.
    await provider._enqueue_audit_event(_event(9))
    await provider._close_audit_buffer()
    assert await _stored(provider) == ["m9"]


@contextmanager
def _table_locked(database: TestDatabase) -> Iterator[Callable[[], int]]:
    """The audit table locked by another session; yields a count of inserts waiting on it."""
    holder = psycopg2.connect(database.sync_url)
    watcher = psycopg2.connect(database.sync_url)
    watcher.autocommit = True
    try:
        with holder.cursor() as cur:
            cur.execute("LOCK TABLE kavex.audit_events IN ACCESS EXCLUSIVE MODE")

        def waiting() -> int:
            with watcher.cursor() as cur:
                cur.execute(
                    "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                    "AND datname = current_database() "
                    "AND query LIKE 'INSERT INTO kavex.audit_events%%'"
                )
                return cur.fetchone()[0]

        yield waiting
    finally:
        holder.rollback()
        holder.close()
        watcher.close()


@pytest.mark.parametrize("stop", ["close", "cancel"])
async def test_shutdown_during_a_write_loses_nothing(
    provider: Any, native_database: TestDatabase, stop: str
) -> None:
    events = [_event(n) for n in range(10)]
    with _table_locked(native_database) as waiting:
        for event in events:
            await provider._enqueue_audit_event(event)
        await _until(lambda: waiting() > 0)  # the flush task is inside its write
        if stop == "cancel":
            # The loop itself stopped from outside, as when the event loop shuts down.
            provider._audit_flush_task.cancel()
        closing = asyncio.ensure_future(provider._close_audit_buffer())
        await asyncio.sleep(0.1)
        assert not closing.done()  # close waits for the write under way
    await closing
    stored = await _stored(provider)
    assert set(stored) == {e.message for e in events}
    if stop == "close":
        assert len(stored) == len(events)


@pytest.mark.parametrize("closes", ["handler, provider", "provider, provider, handler"])
async def test_closes_asked_for_during_a_write_are_one_close(
    make_native_provider, native_database: TestDatabase, closes: str
) -> None:
    """However often and from wherever close is asked for, every caller waits for one close."""
    provider = await _fresh_provider(make_native_provider, audit_batch_size=20)
    handler = provider.create_audit_handler()
    events = [_event(n) for n in range(60)]
    with _table_locked(native_database) as waiting:
        handler.handle_batch(events[:20])
        await _until(lambda: waiting() > 0)  # the flush task is inside its write
        handler.handle_batch(events[20:])
        await asyncio.sleep(0.05)  # the rest is queued behind the write
        closings = []
        for who in closes.split(", "):
            if who == "handler":
                handler.close()
            else:
                closings.append(asyncio.ensure_future(provider.close()))
        await asyncio.sleep(0.1)
        assert not any(closing.done() for closing in closings)
    await asyncio.gather(*closings)
    # Every close returned: the events are in the table now, not on their way. Read without
    # yielding to the loop, so nothing still running can finish meanwhile.
    with connect(native_database.sync_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT message FROM kavex.audit_events")
        stored = sorted(row[0] for row in cur.fetchall())
    assert stored == sorted(e.message for e in events)


async def test_close_twice_then_keep_writing(provider: Any) -> None:
    await provider._close_audit_buffer()  # never received an event: nothing exists
    assert not hasattr(provider, "_audit_queue")
    await provider._enqueue_audit_event(_event(1))
    await provider._close_audit_buffer()
    await provider._close_audit_buffer()
    await provider._enqueue_audit_event(_event(2))
    assert not provider._audit_flush_task.done()
    await _until(lambda: provider._audit_queue.empty())
    await provider.close()
    assert sorted(await _stored(provider)) == ["m1", "m2"]


async def test_the_handler_factory(make_native_provider, caplog: pytest.LogCaptureFixture) -> None:
    assert (
        make_native_provider(NativeAuditMixin, enable_audit_log=False).create_audit_handler()
        is None
    )
    provider = make_native_provider(NativeAuditMixin, auto_create_tables=False)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        first, second = provider.create_audit_handler(), provider.create_audit_handler()
    assert first is not second
    [warning] = caplog.messages
    assert warning.startswith("enable_audit_log=True with auto_create_tables=False")


async def test_stored_rows_carry_the_event_in_utc(provider: Any) -> None:
    when = NOON.replace(tzinfo=timezone(timedelta(hours=-5)))
    await provider._write_audit_event(
        _event(1, timestamp=when, details={"k": [1, "two"]}, user_agent="ua")
    )
    async with provider._session_factory() as session:
        row = (await session.execute(select(AuditEventModel))).scalar_one()
    assert row.timestamp == NOON + timedelta(hours=5)
    assert json.loads(row.details_json) == {"k": [1, "two"]}
    # created_at comes from the database's clock, pinned to UTC although its zone is UTC+14.
    assert abs(row.created_at - datetime.now(timezone.utc).replace(tzinfo=None)) < timedelta(
        minutes=5
    )
