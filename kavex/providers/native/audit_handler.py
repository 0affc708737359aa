"""The audit handler that feeds the gateway's events into the native provider's audit buffer.

Handlers are called synchronously; the buffer is asynchronous. Each event is handed to the
buffer in a task on the loop running in the calling thread, and ``handle`` returns at once.
"""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING, Protocol

from kavex.core.event_loop import running_loop
from kavex.core.protocols.audit import AuditHandler

if TYPE_CHECKING:
    from kavex.core.types.audit import AuditEvent

__all__ = ["DatabaseAuditHandler"]

logger = logging.getLogger(__name__)


class AuditBuffer(Protocol):
    """What the handler feeds: the audit buffer of a provider composing ``NativeAuditMixin``."""

    async def _enqueue_audit_event(self, event: AuditEvent) -> None: ...

    async def _close_audit_buffer(self) -> None: ...


class DatabaseAuditHandler(AuditHandler):
    """Queues each event for the provider's background writer; never waits for the database."""

    def __init__(self, mixin: AuditBuffer) -> None:
        self._mixin = mixin
        # The loop holds its tasks only weakly: without these references a scheduled event
        # could be collected before it reaches the queue.
        self._tasks: set[asyncio.Task[None]] = set()
        self._enqueues: set[asyncio.Task[None]] = set()

    def handle(self, event: AuditEvent) -> None:
        loop = running_loop()
        if loop is None:
            logger.warning(
                "No running event loop -- audit event %s will not be written to database. "
                "Use ConsoleAuditHandler as fallback.",
                event.event_type,
            )
            return
        task = loop.create_task(self._mixin._enqueue_audit_event(event))
        self._keep(task)
        self._enqueues.add(task)
        task.add_done_callback(self._enqueues.discard)

    def close(self) -> None:
        loop = running_loop()
        if loop is None:
            return
        self._keep(loop.create_task(self._mixin._close_audit_buffer()))

    def _unfinished_enqueues(self) -> list[asyncio.Task[None]]:
        """The events handed over whose enqueue has not finished yet."""
        return [task for task in self._enqueues if not task.done()]

    def _keep(self, task: asyncio.Task[None]) -> None:
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        task.add_done_callback(self._handle_task_exception)

    @staticmethod
    def _handle_task_exception(task: asyncio.Task[None]) -> None:
        if task.cancelled():
            return
        exc = task.exception()
        if exc is not None:
            logger.error("Audit task failed: %s", exc)
