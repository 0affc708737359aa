"""The console, callback, composite and OpenTelemetry audit handlers."""

import asyncio
import logging
import subprocess
import sys
import uuid
from collections.abc import Iterator
from datetime import datetime, timezone
from typing import Any

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.sdk.trace.sampling import ALWAYS_OFF
from opentelemetry.trace import NonRecordingSpan, SpanContext

from kavex.core.audit_handlers import (
    CallbackAuditHandler,
    CompositeAuditHandler,
    ConsoleAuditHandler,
    OpenTelemetryAuditHandler,
)
from kavex.core.protocols.audit import AuditHandler
from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity

STAMP = datetime(2024, 5, 1, 12, 30, 15, 250000, tzinfo=timezone.utc)


def _event(**fields: Any) -> AuditEvent:
    fields.setdefault("event_type", AuditEventType.LOGIN_SUCCESS)
    fields.setdefault("timestamp", STAMP)
    return AuditEvent(**fields)


FULL = dict(
    severity=AuditSeverity.WARNING,
    user_id="u1",
    organization_id="o1",
    provider_type="native",
    provider_id="p1",
    ip_address="10.0.0.1",
    user_agent="curl/8",
    resource_id="r1",
    details={"attempt": 2},
    error_code="invalid_credentials",
    message="Login failed",
    trace_id="t" * 32,
    span_id="s" * 16,
)


class Recorder(AuditHandler):
    def __init__(self) -> None:
        self.events: list[AuditEvent] = []
        self.batches: list[list[AuditEvent]] = []
        self.closed = 0

    def handle(self, event: AuditEvent) -> None:
        self.events.append(event)

    def handle_batch(self, events: list[AuditEvent]) -> None:
        self.batches.append(events)

    def close(self) -> None:
        self.closed += 1


class Broken(AuditHandler):
    def __init__(self, error: BaseException) -> None:
        self.error = error

    def handle(self, event: AuditEvent) -> None:
        raise self.error

    def handle_batch(self, events: list[AuditEvent]) -> None:
        raise self.error

    def close(self) -> None:
        raise self.error


@pytest.fixture
def audit_log(caplog: pytest.LogCaptureFixture) -> pytest.LogCaptureFixture:
    caplog.set_level(logging.DEBUG, logger="kavex.audit")
    return caplog


def _audit_records(caplog: pytest.LogCaptureFixture) -> list[logging.LogRecord]:
    return [record for record in caplog.records if record.name == "kavex.audit"]


# Console handler


@pytest.mark.parametrize(
    ("severity", "log_level", "expected"),
    [
        ("warning", None, logging.WARNING),
        ("debug", logging.ERROR, logging.ERROR),
        ("critical", logging.ERROR, logging.ERROR),
        ("warning", 0, logging.WARNING),
        ("bogus", None, logging.INFO),
    ],
)
def test_console_level(
    audit_log: pytest.LogCaptureFixture, severity: str, log_level: int | None, expected: int
) -> None:
    event = _event()
    event.severity = severity  # type: ignore[assignment]  # assignment is not validated
    ConsoleAuditHandler(log_level=log_level).handle(event)
    [record] = _audit_records(audit_log)
    assert record.levelno == expected


def test_console_record_of_a_minimal_event(audit_log: pytest.LogCaptureFixture) -> None:
    ConsoleAuditHandler().handle(
        _event(event_type=AuditEventType.TOKEN_REVOKED, user_id="", details={})
    )
    [record] = _audit_records(audit_log)
    assert record.getMessage() == "audit_event: token_revoked"
    audit_keys = {key: value for key, value in vars(record).items() if key.startswith("audit_")}
    assert audit_keys == {
        "audit_event_type": "token_revoked",
        "audit_severity": "info",
        "audit_timestamp": "2024-05-01T12:30:15.250000+00:00",
    }
    # The default severity must render as its value in a text line, not as the enum member.
    line = logging.Formatter("%(audit_event_type)s %(audit_severity)s").format(record)
    assert line == "token_revoked info"


def test_console_extra_of_a_full_event() -> None:
    extra = ConsoleAuditHandler._event_to_extra(_event(**FULL))
    assert list(extra.items()) == [
        ("audit_event_type", "login_success"),
        ("audit_severity", "warning"),
        ("audit_timestamp", "2024-05-01T12:30:15.250000+00:00"),
        ("audit_user_id", "u1"),
        ("audit_organization_id", "o1"),
        ("audit_provider_type", "native"),
        ("audit_provider_id", "p1"),
        ("audit_ip_address", "10.0.0.1"),
        ("audit_user_agent", "curl/8"),
        ("audit_resource_id", "r1"),
        ("audit_details", '{"attempt": 2}'),
        ("audit_error_code", "invalid_credentials"),
        ("audit_message", "Login failed"),
        ("audit_trace_id", "t" * 32),
        ("audit_span_id", "s" * 16),
    ]


def _cyclic() -> dict[str, Any]:
    loop: dict[str, Any] = {}
    loop["self"] = loop
    return loop


@pytest.mark.parametrize(
    ("details", "encoded"),
    [
        ({"b": 1, "a": "é"}, '{"b": 1, "a": "\\u00e9"}'),
        (
            {"at": STAMP, "id": uuid.UUID(int=1)},
            '{"at": "2024-05-01T12:30:15.250000+00:00", '
            '"id": "00000000-0000-0000-0000-000000000001"}',
        ),
        ({"nested": {(1, 2): "x"}}, "\"{'nested': {(1, 2): 'x'}}\""),
        ({"loop": _cyclic()}, "\"{'loop': {'self': {...}}}\""),
    ],
    ids=["order-and-escapes", "date-time-and-uuid", "non-text-key", "cycle"],
)
def test_console_details_never_lose_the_line(
    audit_log: pytest.LogCaptureFixture, details: dict[str, Any], encoded: str
) -> None:
    ConsoleAuditHandler().handle(_event(details=details))
    [record] = _audit_records(audit_log)
    assert vars(record)["audit_details"] == encoded


def test_console_other_logger_name(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.INFO, logger="app.audit")
    ConsoleAuditHandler(logger_name="app.audit").handle_batch([_event(), _event()])
    assert [record.name for record in caplog.records] == ["app.audit", "app.audit"]


# Composite and callback handlers


@pytest.mark.parametrize(
    ("operation", "message", "received"),
    [
        ("handle", "Error in audit handler Broken", "events"),
        ("handle_batch", "Error in audit handler Broken batch", "batches"),
        ("close", "Error closing audit handler Broken", "closed"),
    ],
)
def test_composite_contains_a_failing_handler(
    caplog: pytest.LogCaptureFixture, operation: str, message: str, received: str
) -> None:
    first, third = Recorder(), Recorder()
    composite = CompositeAuditHandler([first, Broken(RuntimeError("sink down")), third])
    event = _event()
    arguments = {"handle": (event,), "handle_batch": ([event],), "close": ()}[operation]
    getattr(composite, operation)(*arguments)
    expected = {"events": [], "batches": [], "closed": 0}
    expected[received] = {"events": [event], "batches": [[event]], "closed": 1}[received]
    assert vars(first) == vars(third) == expected
    errors = [r for r in caplog.records if r.name == "kavex.core.audit_handlers"]
    assert [(r.levelno, r.getMessage()) for r in errors] == [(logging.ERROR, message)]
    assert errors[0].exc_info is not None


def test_composite_lets_cancellation_through() -> None:
    after = Recorder()
    composite = CompositeAuditHandler([Broken(asyncio.CancelledError()), after])
    with pytest.raises(asyncio.CancelledError):
        composite.handle(_event())
    assert after.events == []


def test_composite_list_is_its_own() -> None:
    first, late, outsider = Recorder(), Recorder(), Recorder()
    given: list[AuditHandler] = [first]
    composite = CompositeAuditHandler(given)
    given.append(outsider)
    composite.handle(_event())
    composite.add_handler(late)
    event = _event()
    composite.handle(event)
    assert len(first.events) == 2
    assert late.events == [event]
    assert outsider.events == []
    CompositeAuditHandler([]).handle(event)


def test_composite_batch_reaches_console_as_one_record_per_event(
    audit_log: pytest.LogCaptureFixture,
) -> None:
    CompositeAuditHandler([ConsoleAuditHandler()]).handle_batch([_event(), _event(), _event()])
    assert len(_audit_records(audit_log)) == 3


def test_callback_handler_calls_and_lets_errors_out() -> None:
    received: list[AuditEvent] = []
    event = _event()
    CallbackAuditHandler(received.append).handle(event)
    assert received == [event]

    def failing(_: AuditEvent) -> None:
        raise ValueError("callback broke")

    with pytest.raises(ValueError, match="callback broke"):
        CallbackAuditHandler(failing).handle(event)


# OpenTelemetry handler


@pytest.fixture
def exporter() -> InMemorySpanExporter:
    return InMemorySpanExporter()


@pytest.fixture
def tracer(exporter: InMemorySpanExporter) -> Iterator[trace.Tracer]:
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider.get_tracer("kavex-tests")
    provider.shutdown()


def test_otel_adds_a_span_event_and_keeps_given_ids(
    tracer: trace.Tracer, exporter: InMemorySpanExporter
) -> None:
    event = _event(trace_id="given-trace")
    with tracer.start_as_current_span("request") as span:
        OpenTelemetryAuditHandler().handle(event)
        span_id = format(span.get_span_context().span_id, "016x")
    assert (event.trace_id, event.span_id) == ("given-trace", span_id)
    [finished] = exporter.get_finished_spans()
    [span_event] = finished.events
    assert span_event.name == "audit.event"
    assert dict(span_event.attributes or {}) == {
        "audit.action": "login_success",
        "audit.severity": "info",
        "audit.timestamp": "2024-05-01T12:30:15.250000+00:00",
        "audit.result": "success",
    }
    assert all(type(value) is str for value in (span_event.attributes or {}).values())


def test_otel_attributes_of_a_full_event() -> None:
    attributes = OpenTelemetryAuditHandler._event_to_otel_attributes(_event(**FULL))
    assert list(attributes.items()) == [
        ("audit.action", "login_success"),
        ("audit.severity", "warning"),
        ("audit.timestamp", "2024-05-01T12:30:15.250000+00:00"),
        ("audit.result", "error"),
        ("audit.actor.id", "u1"),
        ("audit.actor.type", "user"),
        ("audit.org_id", "o1"),
        ("audit.actor.ip", "10.0.0.1"),
        ("audit.resource.id", "r1"),
        ("audit.resource.type", "native"),
        ("audit.error_code", "invalid_credentials"),
        ("audit.message", "Login failed"),
    ]


def test_otel_empty_error_code_counts_as_success() -> None:
    attributes = OpenTelemetryAuditHandler._event_to_otel_attributes(_event(error_code=""))
    assert attributes["audit.result"] == "success"
    assert "audit.error_code" not in attributes


def test_otel_event_name(tracer: trace.Tracer, exporter: InMemorySpanExporter) -> None:
    with tracer.start_as_current_span("request"):
        OpenTelemetryAuditHandler(event_name="security.audit").handle(_event())
    [finished] = exporter.get_finished_spans()
    assert [e.name for e in finished.events] == ["security.audit"]


def test_otel_unsampled_span_still_stamps_ids() -> None:
    tracer = TracerProvider(sampler=ALWAYS_OFF).get_tracer("kavex-tests")
    event = _event()
    with tracer.start_as_current_span("request") as span:
        assert not span.is_recording()
        OpenTelemetryAuditHandler().handle(event)
        context = span.get_span_context()
    assert event.trace_id == format(context.trace_id, "032x")
    assert event.span_id == format(context.span_id, "016x")


def test_otel_pads_identifiers() -> None:
    event = _event()
    span = NonRecordingSpan(SpanContext(trace_id=1, span_id=255, is_remote=False))
    with trace.use_span(span):
        OpenTelemetryAuditHandler().handle(event)
    assert event.trace_id == "0" * 31 + "1"
    assert event.span_id == "0" * 14 + "ff"


def test_otel_without_active_span_changes_nothing() -> None:
    event = _event()
    OpenTelemetryAuditHandler().handle(event)
    assert (event.trace_id, event.span_id) == (None, None)


def test_otel_absent_warns_once_per_handler(
    monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    monkeypatch.setitem(sys.modules, "opentelemetry", None)
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)
    handler = OpenTelemetryAuditHandler()
    event = _event()
    with trace.use_span(NonRecordingSpan(SpanContext(trace_id=1, span_id=1, is_remote=False))):
        handler.handle(event)
        handler.handle(event)
    assert (event.trace_id, event.span_id) == (None, None)
    warnings = [r.getMessage() for r in caplog.records if r.name == "kavex.core.audit_handlers"]
    assert warnings == [
        "OpenTelemetry is not installed. OpenTelemetryAuditHandler will be a no-op. "
        "Install with: pip install kavex[otel]"
    ]
    OpenTelemetryAuditHandler().handle(event)
    assert len(caplog.records) == 2


@pytest.mark.parametrize("otel_first", [True, False])
def test_otel_before_console_puts_ids_in_the_log_line(
    tracer: trace.Tracer, audit_log: pytest.LogCaptureFixture, otel_first: bool
) -> None:
    handlers: list[AuditHandler] = [OpenTelemetryAuditHandler(), ConsoleAuditHandler()]
    event = _event()
    with tracer.start_as_current_span("request"):
        CompositeAuditHandler(handlers if otel_first else handlers[::-1]).handle(event)
    [record] = _audit_records(audit_log)
    assert hasattr(record, "audit_trace_id") is otel_first
    assert event.trace_id is not None


def test_importing_the_handlers_does_not_load_opentelemetry() -> None:
    code = (
        "import sys, kavex.core.audit_handlers; "
        "print(any(name.startswith('opentelemetry') for name in sys.modules))"
    )
    output = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    ).stdout
    assert output.strip() == "False"
