from __future__ import annotations

import pytest

from kavex.core.protocols.audit import AuditHandler
from kavex.core.types.audit import AuditEvent, AuditEventType


class Collecting(AuditHandler):
    def __init__(self, fail_on: int | None = None) -> None:
        self.seen: list[AuditEvent] = []
        self.fail_on = fail_on

    def handle(self, event: AuditEvent) -> None:
        if len(self.seen) == self.fail_on:
            raise RuntimeError("sink down")
        self.seen.append(event)


def _events(count: int) -> list[AuditEvent]:
    return [AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS) for _ in range(count)]


def test_a_handler_without_handle_cannot_be_built() -> None:
    class NoHandle(AuditHandler):
        def handle_batch(self, events: list[AuditEvent]) -> None:
            pass

        def close(self) -> None:
            pass

    with pytest.raises(TypeError):
        NoHandle()  # type: ignore[abstract]
    with pytest.raises(TypeError):
        AuditHandler()  # type: ignore[abstract]


def test_a_handler_with_only_handle_inherits_batch_and_close() -> None:
    handler = Collecting()
    events = _events(3)
    handler.handle_batch(events)
    assert handler.seen == events
    handler.close()
    handler.close()


def test_default_batch_of_nothing_handles_nothing() -> None:
    handler = Collecting(fail_on=0)
    handler.handle_batch([])
    assert handler.seen == []


def test_default_batch_stops_at_the_first_failure() -> None:
    handler = Collecting(fail_on=1)
    events = _events(3)
    with pytest.raises(RuntimeError, match="sink down"):
        handler.handle_batch(events)
    assert handler.seen == events[:1]


def test_the_base_handle_does_nothing() -> None:
    class Delegating(AuditHandler):
        def handle(self, event: AuditEvent) -> None:
            super().handle(event)  # type: ignore[safe-super]

    event = _events(1)[0]
    before = event.model_dump()
    Delegating().handle(event)
    assert event.model_dump() == before
