"""The built-in audit handlers: the log line, a callback, a fan-out and OpenTelemetry span events."""

from __future__ import annotations

import json
import logging
from collections.abc import Callable, Iterable
from datetime import date, time
from enum import Enum
from typing import Any

from kavex.core.protocols.audit import AuditHandler
from kavex.core.types.audit import AuditEvent

__all__ = [
    "ConsoleAuditHandler",
    "CompositeAuditHandler",
    "CallbackAuditHandler",
    "OpenTelemetryAuditHandler",
]

logger = logging.getLogger(__name__)

_SEVERITY_TO_LEVEL: dict[str, int] = {
    "debug": logging.DEBUG,
    "info": logging.INFO,
    "warning": logging.WARNING,
    "error": logging.ERROR,
    "critical": logging.CRITICAL,
}

_OTEL_MISSING = (
    "OpenTelemetry is not installed. OpenTelemetryAuditHandler will be a no-op. "
    "Install with: pip install kavex[otel]"
)


def _put(target: dict[str, Any], key: str, value: str | None) -> None:
    # None and "" both count as absent: the record never carries empty keys.
    if value:
        target[key] = value


def _value_text(value: str) -> str:
    # An event's default severity is never validated and stays an enum member, whose str()
    # would render as "AuditSeverity.INFO" in a text log line instead of "info".
    return value.value if isinstance(value, Enum) else value


def _json_fallback(value: Any) -> str:
    """Text for a details value that JSON lacks, so an audit line is never lost to it."""
    if isinstance(value, date | time):
        return value.isoformat()
    return str(value)


def _details_json(details: dict[str, Any]) -> str:
    try:
        return json.dumps(details, default=_json_fallback)
    except (TypeError, ValueError):
        # A nested key JSON cannot take, or a structure that contains itself: keep the line,
        # with the details as one text.
        return json.dumps(str(details))


class ConsoleAuditHandler(AuditHandler):
    """Writes each event as one structured record on a logger of its own ("kavex.audit")."""

    def __init__(self, logger_name: str = "kavex.audit", log_level: int | None = None) -> None:
        self._logger = logging.getLogger(logger_name)
        self._fixed_level = log_level

    def handle(self, event: AuditEvent) -> None:
        level = self._fixed_level or _SEVERITY_TO_LEVEL.get(event.severity, logging.INFO)
        self._logger.log(
            level,
            "audit_event: %s",
            _value_text(event.event_type),
            extra=self._event_to_extra(event),
        )

    @staticmethod
    def _event_to_extra(event: AuditEvent) -> dict[str, Any]:
        # Every key starts with "audit_" so none collides with a LogRecord attribute.
        extra: dict[str, Any] = {
            "audit_event_type": _value_text(event.event_type),
            "audit_severity": _value_text(event.severity),
            "audit_timestamp": event.timestamp.isoformat(),
        }
        _put(extra, "audit_user_id", event.user_id)
        _put(extra, "audit_organization_id", event.organization_id)
        _put(extra, "audit_provider_type", event.provider_type)
        _put(extra, "audit_provider_id", event.provider_id)
        _put(extra, "audit_ip_address", event.ip_address)
        _put(extra, "audit_user_agent", event.user_agent)
        _put(extra, "audit_resource_id", event.resource_id)
        if event.details:
            extra["audit_details"] = _details_json(event.details)
        _put(extra, "audit_error_code", event.error_code)
        _put(extra, "audit_message", event.message)
        _put(extra, "audit_trace_id", event.trace_id)
        _put(extra, "audit_span_id", event.span_id)
        return extra


class CompositeAuditHandler(AuditHandler):
    """Passes each event to several handlers; one handler's failure never reaches the others."""

    def __init__(self, handlers: Iterable[AuditHandler]) -> None:
        self._handlers = list(handlers)

    def add_handler(self, handler: AuditHandler) -> None:
        """Send every later event to ``handler`` too."""
        self._handlers.append(handler)

    def handle(self, event: AuditEvent) -> None:
        self._each("Error in audit handler %s", lambda handler: handler.handle(event))

    def handle_batch(self, events: list[AuditEvent]) -> None:
        self._each("Error in audit handler %s batch", lambda handler: handler.handle_batch(events))

    def close(self) -> None:
        self._each("Error closing audit handler %s", lambda handler: handler.close())

    def _each(self, failure_message: str, call: Callable[[AuditHandler], None]) -> None:
        for handler in self._handlers:
            try:
                call(handler)
            except Exception:
                # Contained by design: a broken sink must not silence the others. Cancellation
                # and interpreter exit are not Exceptions and still propagate.
                logger.exception(failure_message, type(handler).__name__)


class CallbackAuditHandler(AuditHandler):
    """Adapts a plain function that takes an event; its exceptions reach the caller."""

    def __init__(self, callback: Callable[[AuditEvent], None]) -> None:
        self._callback = callback

    def handle(self, event: AuditEvent) -> None:
        self._callback(event)


class OpenTelemetryAuditHandler(AuditHandler):
    """Records each event on the active OpenTelemetry span and stamps the event with its trace.

    The OpenTelemetry API is optional: it is looked for on the first event, and without it the
    handler warns once and does nothing.
    """

    def __init__(self, event_name: str = "audit.event") -> None:
        self._event_name = event_name
        self._otel_available: bool | None = None
        self._warned = False

    def handle(self, event: AuditEvent) -> None:
        if self._otel_available is None:
            self._otel_available = self._check_otel()
        if not self._otel_available:
            return
        from opentelemetry import trace

        span = trace.get_current_span()
        context = span.get_span_context()
        # Identifiers are stamped even on an unsampled span, so logs still join the trace.
        if context is not None and context.is_valid:
            if event.trace_id is None:
                event.trace_id = format(context.trace_id, "032x")
            if event.span_id is None:
                event.span_id = format(context.span_id, "016x")
        if span.is_recording():
            span.add_event(self._event_name, attributes=self._event_to_otel_attributes(event))

    def _check_otel(self) -> bool:
        try:
            import opentelemetry.trace  # noqa: F401
        except ImportError:
            if not self._warned:
                logger.warning(_OTEL_MISSING)
                self._warned = True
            return False
        return True

    @staticmethod
    def _event_to_otel_attributes(event: AuditEvent) -> dict[str, str]:
        attributes = {
            "audit.action": _value_text(event.event_type),
            "audit.severity": _value_text(event.severity),
            "audit.timestamp": event.timestamp.isoformat(),
            "audit.result": "error" if event.error_code else "success",
        }
        if event.user_id:
            attributes["audit.actor.id"] = event.user_id
            attributes["audit.actor.type"] = "user"
        _put(attributes, "audit.org_id", event.organization_id)
        _put(attributes, "audit.actor.ip", event.ip_address)
        _put(attributes, "audit.resource.id", event.resource_id)
        _put(attributes, "audit.resource.type", event.provider_type)
        _put(attributes, "audit.error_code", event.error_code)
        _put(attributes, "audit.message", event.message)
        return attributes
