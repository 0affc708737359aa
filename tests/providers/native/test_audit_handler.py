"""DatabaseAuditHandler: schedules each event onto the running loop and keeps its tasks."""

from __future__ import annotations

import asyncio
import gc
import logging
import warnings

import pytest

from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.providers.native.audit_handler import DatabaseAuditHandler

LOGGER = "kavex.providers.native.audit_handler"


class _Buffer:
    """Stands in for the provider's audit buffer; records what reaches it."""

    def __init__(self, fail: bool = False) -> None:
        self.events: list[AuditEvent] = []
        self.closed = 0
        self.fail = fail

    async def _enqueue_audit_event(self, event: AuditEvent) -> None:
        if self.fail:
            raise RuntimeError("queue broke")
        self.events.append(event)

    async def _close_audit_buffer(self) -> None:
        self.closed += 1


def _event(n: int = 0) -> AuditEvent:
    return AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS, message=str(n))


def test_without_a_running_loop_the_event_is_reported_not_queued(
    caplog: pytest.LogCaptureFixture,
) -> None:
    buffer = _Buffer()
    handler = DatabaseAuditHandler(buffer)  # type: ignore[arg-type]
    gc.collect()  # what earlier tests left (a socket of a stopped server's) is not this test's
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a never-awaited coroutine would warn
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            handler.handle(_event())
            handler.close()
        gc.collect()
    assert buffer.events == [] and buffer.closed == 0
    assert caplog.messages == [
        "No running event loop -- audit event login_success will not be written to database. "
        "Use ConsoleAuditHandler as fallback."
    ]


async def test_events_reach_the_buffer_in_order_after_handle_returns() -> None:
    buffer = _Buffer()
    handler = DatabaseAuditHandler(buffer)  # type: ignore[arg-type]
    events = [_event(n) for n in range(3)]
    handler.handle_batch(events)
    assert buffer.events == []
    # Only the handler holds the tasks strongly; they must survive a collection.
    gc.collect()
    assert len(handler._tasks) == 3
    await asyncio.gather(*list(handler._tasks))
    assert buffer.events == events
    assert handler._tasks == set() and handler._unfinished_enqueues() == []


async def test_a_failed_task_logs_one_line(caplog: pytest.LogCaptureFixture) -> None:
    handler = DatabaseAuditHandler(_Buffer(fail=True))  # type: ignore[arg-type]
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        handler.handle(_event())
        await asyncio.gather(*list(handler._tasks), return_exceptions=True)
        await asyncio.sleep(0)
    assert caplog.messages == ["Audit task failed: queue broke"]


async def test_a_cancelled_task_logs_nothing(caplog: pytest.LogCaptureFixture) -> None:
    handler = DatabaseAuditHandler(_Buffer())  # type: ignore[arg-type]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        handler.handle(_event())
        [task] = handler._tasks
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        await asyncio.sleep(0)
    assert caplog.messages == []


async def test_close_schedules_the_buffer_close() -> None:
    buffer = _Buffer()
    handler = DatabaseAuditHandler(buffer)  # type: ignore[arg-type]
    handler.close()
    assert buffer.closed == 0
    await asyncio.gather(*list(handler._tasks))
    assert buffer.closed == 1
