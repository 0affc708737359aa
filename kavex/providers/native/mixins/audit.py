"""The native provider's persistent audit trail: events buffered in memory, written in batches.

Nothing accepted is lost silently. A batch the database refuses is retried event by event, so
one bad event is dropped alone; events the database cannot take right now go back into the
queue; an event that cannot be kept is reported in the log with the count lost.

Nothing is written twice either: each event gets its row's id as it is queued and keeps it
through every resend, and a row whose id is stored already is skipped. A batch whose COMMIT
went through but whose answer was lost (a reset, a failover, a termination just after it)
comes back as a failure and is sent again; its rows are in, and stay one each.
"""

from __future__ import annotations

import asyncio
import json
import logging
import weakref
from typing import TYPE_CHECKING, Any, NamedTuple

from sqlalchemy import String
from sqlalchemy.dialects.postgresql import insert
from sqlalchemy.exc import DataError, IntegrityError

from kavex.core.client_text import storable_text, storable_value
from kavex.core.exceptions import ValidationError
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.audit import AuditEvent
from kavex.providers.native.audit_handler import DatabaseAuditHandler
from kavex.providers.native.column_values import Key
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import to_db_timestamp
from kavex.providers.native.models import AuditEventModel, generate_uuid

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from kavex.providers.native.config import NativeConfig

__all__ = ["NativeAuditMixin", "PostgreSQLAuditMixin"]

logger = logging.getLogger(__name__)

_QUEUE_BOUND_FACTOR = 10
_MAX_CONSECUTIVE_FAILURES = 10
_BACKOFF_CAP_SECONDS = 300.0

# Text is cut to its column's length; a text column's to this bound.
_COLUMN_LENGTHS = {
    column.key: column.type.length
    for column in AuditEventModel.__table__.columns
    if isinstance(column.type, (String, Key)) and column.type.length
}
_TEXT_LIMIT = 4096

# What a database refusal looks like when the event's own data is at fault (the engine raises
# a data exception as ValidationError).
_REFUSED_FOR_ITS_DATA = (DataError, ValidationError, IntegrityError)
# What a conversion failure looks like: details with no JSON form, a time out of range.
_UNCONVERTIBLE = (TypeError, ValueError, OverflowError, RecursionError)

_HAZARD_WARNING = (
    "enable_audit_log=True with auto_create_tables=False: the audit_events table must be "
    "provisioned externally (run kavex migration v009_audit_events_table). Missing table causes "
    "silent audit event loss after 10 failed flushes. Set auto_create_tables=True, run the "
    "migration, or set enable_audit_log=False to silence this warning."
)


class _Queued(NamedTuple):
    """An event waiting to be written, with the id its row is stored under."""

    event: AuditEvent
    id: str


# Rows already stored (an earlier send whose answer was lost) are skipped, not refused.
_INSERT_ONCE = insert(AuditEventModel).on_conflict_do_nothing(index_elements=["id"])


def _audit_row(queued: _Queued) -> dict[str, Any]:
    """The row of one event: UTC time without zone, details as JSON, and every text (much of
    it the client's: ids, names, paths, user agents) storable and cut to fit, so that no
    event is refused for what it says."""
    event = queued.event
    texts: dict[str, str | None] = {
        "event_type": event.event_type,
        "severity": event.severity,
        "user_id": event.user_id,
        "organization_id": event.organization_id,
        "provider_type": event.provider_type,
        "provider_id": event.provider_id,
        "ip_address": event.ip_address,
        "user_agent": event.user_agent or None,
        "resource_id": event.resource_id,
        "error_code": event.error_code,
        "message": event.message,
        "trace_id": event.trace_id,
        "span_id": event.span_id,
    }
    values: dict[str, Any] = {
        name: storable_text(text, _COLUMN_LENGTHS.get(name, _TEXT_LIMIT))
        if isinstance(text, str)
        else text
        for name, text in texts.items()
    }
    values["id"] = queued.id
    values["timestamp"] = to_db_timestamp(event.timestamp)
    values["details_json"] = (
        json.dumps(storable_value(event.details, _TEXT_LIMIT), default=str)
        if event.details
        else None
    )
    return values


def _convertible(queued: list[_Queued]) -> list[tuple[_Queued, dict[str, Any]]]:
    """Each event with its row; an event that has no row form is logged and dropped alone."""
    pairs = []
    for waiting in queued:
        try:
            pairs.append((waiting, _audit_row(waiting)))
        except _UNCONVERTIBLE as exc:
            logger.error(
                "Audit event dropped: it has no storable form (event_type=%s): %s",
                waiting.event.event_type,
                exc,
            )
    return pairs


async def _sleep_unless(stop: asyncio.Event, seconds: float) -> None:
    try:
        async with asyncio.timeout(max(seconds, 0.0)):
            await stop.wait()
    except TimeoutError:
        pass


@checks_text_arguments
class NativeAuditMixin:
    """Buffers audit events in memory and writes them to ``audit_events`` in the background."""

    config: NativeConfig
    _session_factory: async_sessionmaker[AsyncSession]

    def _init_audit_buffer(self) -> None:
        bound = self.config.audit_batch_size * _QUEUE_BOUND_FACTOR
        self._audit_queue: asyncio.Queue[_Queued] = asyncio.Queue(maxsize=max(bound, 0))
        self._audit_flush_task: asyncio.Task[None] | None = None
        self._audit_initialized = True

    def _ensure_audit_buffer(self) -> None:
        if not getattr(self, "_audit_initialized", False):
            self._init_audit_buffer()
        if self._audit_flush_task is None or self._audit_flush_task.done():
            self._audit_stop = asyncio.Event()
            self._audit_flush_task = asyncio.get_running_loop().create_task(
                self._audit_flush_loop(self._audit_stop)
            )

    async def _enqueue_audit_event(self, event: AuditEvent) -> None:
        self._ensure_audit_buffer()
        queue = self._audit_queue
        queued = _Queued(event, generate_uuid())
        while True:
            try:
                queue.put_nowait(queued)
                return
            except asyncio.QueueFull:
                logger.warning("Audit queue full, flushing immediately")
            # Under a burst the queue may fill again while the flush writes: try again as long
            # as the database takes what is flushed.
            if not await self._flush_audit_buffer():
                break
        try:
            queue.put_nowait(queued)
        except asyncio.QueueFull:
            logger.error(
                "Audit event lost: queue still full after flush (event_type=%s)", event.event_type
            )

    async def _write_audit_event(self, event: AuditEvent) -> None:
        await self._write_audit_events([event])

    async def _write_audit_events(self, events: list[AuditEvent]) -> None:
        """Write the storable events in one transaction; database errors reach the caller."""
        rows = [row for _, row in _convertible([_Queued(e, generate_uuid()) for e in events])]
        if rows:
            await self._insert_audit_rows(rows)

    async def _insert_audit_rows(self, rows: list[dict[str, Any]]) -> None:
        async with self._session_factory() as session:
            await session.execute(_INSERT_ONCE, rows)
            await commit_settled(session)

    async def _flush_audit_buffer(self) -> bool:
        """Write what is queued now; false when the database refused and events went back."""
        batch: list[_Queued] = []
        while not self._audit_queue.empty():
            try:
                batch.append(self._audit_queue.get_nowait())
            except asyncio.QueueEmpty:
                break
        if not batch:
            return True
        pairs = _convertible(batch)
        try:
            retry = await self._store_audit_batch(pairs)
        except asyncio.CancelledError:
            # Stopped mid-write (the loop shutting down): keep the batch for the final flush.
            # One whose commit raced the cancellation is sent again under its id: skipped.
            self._put_back([queued for queued, _ in pairs])
            raise
        self._put_back(retry)
        return not retry

    async def _store_audit_batch(
        self, pairs: list[tuple[_Queued, dict[str, Any]]]
    ) -> list[_Queued]:
        """Write the batch; the events the database cannot take now are handed back."""
        if not pairs:
            return []
        try:
            await self._insert_audit_rows([row for _, row in pairs])
        except Exception:
            logger.exception("Failed to flush %d audit events to database", len(pairs))
        else:
            logger.debug("Flushed %d audit events to database", len(pairs))
            return []
        # One event alone, to learn whether an event's own data or the database is at fault.
        for position, (queued, row) in enumerate(pairs):
            try:
                await self._insert_audit_rows([row])
            except _REFUSED_FOR_ITS_DATA as exc:
                logger.error(
                    "Audit event dropped: the database refused its data (event_type=%s): %s",
                    queued.event.event_type,
                    getattr(exc, "orig", exc),
                )
            except Exception:
                return [queued for queued, _ in pairs[position:]]
        return []

    def _put_back(self, events: list[_Queued]) -> None:
        for position, event in enumerate(events):
            try:
                self._audit_queue.put_nowait(event)
            except asyncio.QueueFull:
                logger.error(
                    "Audit event lost: queue full after flush failure (%d events dropped)",
                    len(events) - position,
                )
                return

    def _drain_audit_queue(self) -> int:
        dropped = 0
        while not self._audit_queue.empty():
            try:
                self._audit_queue.get_nowait()
            except asyncio.QueueEmpty:
                break
            dropped += 1
        return dropped

    async def _audit_flush_loop(self, stop: asyncio.Event) -> None:
        consecutive_failures = 0
        base_interval = self.config.audit_flush_interval_seconds
        while not stop.is_set():
            flushed: bool | None = None
            try:
                wait = base_interval
                if consecutive_failures > 0:
                    wait = min(base_interval * 2**consecutive_failures, _BACKOFF_CAP_SECONDS)
                await _sleep_unless(stop, wait)
                if not self._audit_queue.empty():
                    flushed = await self._flush_audit_buffer()
            except asyncio.CancelledError:
                await self._flush_audit_buffer()
                raise
            except Exception:
                logger.exception(
                    "Error in audit flush loop (failure %d/%d)",
                    consecutive_failures + 1,
                    _MAX_CONSECUTIVE_FAILURES,
                )
                flushed = False
            if flushed:
                consecutive_failures = 0
            elif flushed is False:
                # A refused write counts too: the database is away, so wait longer each time.
                consecutive_failures += 1
                if consecutive_failures >= _MAX_CONSECUTIVE_FAILURES:
                    logger.critical(
                        "Audit flush loop stopped after %d consecutive failures. Dropped %d "
                        "buffered events that could not be persisted. ConsoleAuditHandler "
                        "continues to capture events.",
                        _MAX_CONSECUTIVE_FAILURES,
                        self._drain_audit_queue(),
                    )
                    return

    async def _close_audit_buffer(self) -> None:
        """Finish the write under way, then write what is queued; report what cannot be.

        Closing is one operation: a close asked for while one runs (the handler's, the
        provider's, the gateway's) waits for that one instead of racing it for the queue.
        """
        closing: asyncio.Task[None] | None = getattr(self, "_audit_closing", None)
        if closing is None or closing.done():
            closing = asyncio.get_running_loop().create_task(self._close_audit_buffer_once())
            self._audit_closing = closing
        # A caller given up on (cancelled) leaves the close running for the others.
        await asyncio.shield(closing)

    async def _close_audit_buffer_once(self) -> None:
        for handler in list(getattr(self, "_audit_handlers", ())):
            # Events already handed to a handler count as accepted.
            await asyncio.gather(*handler._unfinished_enqueues(), return_exceptions=True)
        task = getattr(self, "_audit_flush_task", None)
        if task is not None:
            self._audit_stop.set()
            await asyncio.gather(task, return_exceptions=True)
        if getattr(self, "_audit_queue", None) is None:
            return
        if not await self._flush_audit_buffer():
            logger.critical(
                "Audit buffer closed with %d events the database did not take; they are lost",
                self._drain_audit_queue(),
            )

    def create_audit_handler(self) -> DatabaseAuditHandler | None:
        if not self.config.enable_audit_log:
            return None
        if not self.config.auto_create_tables and not getattr(
            self, "_audit_hazard_warning_emitted", False
        ):
            logger.warning(_HAZARD_WARNING)
            self._audit_hazard_warning_emitted = True
        handler = DatabaseAuditHandler(self)
        if not hasattr(self, "_audit_handlers"):
            self._audit_handlers: weakref.WeakSet[DatabaseAuditHandler] = weakref.WeakSet()
        self._audit_handlers.add(handler)
        return handler


PostgreSQLAuditMixin = NativeAuditMixin
