"""The base class of audit sinks."""

from __future__ import annotations

from abc import ABC, abstractmethod

from kavex.core.types.audit import AuditEvent

__all__ = ["AuditHandler"]


class AuditHandler(ABC):
    """Receives audit events synchronously, on the caller's thread.

    ``handle`` must be fast and must not block: a handler whose work is I/O buffers the event
    and does the work elsewhere. A handler used from several threads must tolerate concurrent
    calls.
    """

    @abstractmethod
    def handle(self, event: AuditEvent) -> None:
        """Process one event."""

    def handle_batch(self, events: list[AuditEvent]) -> None:
        """Process several events, one ``handle`` each in order; the first exception stops it."""
        for event in events:
            self.handle(event)

    def close(self) -> None:  # noqa: B027 - optional for handlers that hold nothing
        """Release the handler's resources; this base holds none."""
