from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from pydantic import ValidationError

from kavex.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_account_locked_event,
    create_agent_registered_event,
    create_delegation_created_event,
    create_delegation_denied_event,
    create_login_error_event,
    create_login_success_event,
    create_permission_denied_event,
    create_resource_constraint_denied_event,
)

OPTIONAL_FIELDS = (
    "user_id",
    "organization_id",
    "provider_type",
    "provider_id",
    "ip_address",
    "user_agent",
    "resource_id",
    "error_code",
    "message",
    "trace_id",
    "span_id",
)


def assert_recent_utc(moment: datetime) -> None:
    assert moment.utcoffset() == timedelta(0)
    assert abs(datetime.now(timezone.utc) - moment) < timedelta(minutes=1)


def test_event_type_and_severity_members_in_order() -> None:
    names = [member.name for member in AuditEventType]
    assert len(names) == 70
    assert all(member.value == member.name.lower() for member in AuditEventType)
    assert names[:3] == ["LOGIN_SUCCESS", "LOGIN_ERROR", "LOGIN_ERROR_LIMIT_EXCEED"]
    assert names[-1] == "PARTNER_SIGNATURE_VALIDATION_FAILED"
    assert not any("EXCEEDED" in name for name in names if name.startswith(("LOGIN", "MFA")))
    assert [member.value for member in AuditSeverity] == [
        "debug",
        "info",
        "warning",
        "error",
        "critical",
    ]
    assert AuditEventType("login_error_limit_exceed") is AuditEventType.LOGIN_ERROR_LIMIT_EXCEED


def test_event_with_only_type_takes_defaults() -> None:
    event = AuditEvent(event_type="login_success")
    assert event.event_type == "login_success"
    assert event.severity == "info"
    assert event.details == {}
    assert all(getattr(event, name) is None for name in OPTIONAL_FIELDS)
    assert_recent_utc(event.timestamp)


def test_event_stores_enum_values_as_plain_strings() -> None:
    event = AuditEvent(event_type=AuditEventType.PERMISSION_DENIED, severity=AuditSeverity.WARNING)
    assert type(event.event_type) is str and event.event_type == "permission_denied"
    assert type(event.severity) is str and event.severity == "warning"


@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"event_type": "LOGIN_SUCCESS"},
        {"event_type": "login-success"},
        {"event_type": "login_success", "severity": "fatal"},
        {"event_type": "login_success", "details": {1: "x"}},
        {"event_type": "login_success", "user_id": 42},
    ],
)
def test_event_refuses_bad_fields(fields: dict[str, Any]) -> None:
    with pytest.raises(ValidationError):
        AuditEvent(**fields)


def test_event_details_fresh_ordered_and_extras_dropped() -> None:
    first = AuditEvent(event_type="logout", unknown="x")
    second = AuditEvent(event_type="logout")
    first.details["k"] = 1
    assert second.details == {}
    assert not hasattr(first, "unknown")
    ordered = AuditEvent(event_type="logout", details={"z": 1, "a": 2})
    assert list(ordered.details) == ["z", "a"]


def test_event_completed_in_place() -> None:
    event = AuditEvent(event_type="logout")
    event.ip_address, event.user_agent = "10.0.0.1", "agent/1"
    event.trace_id, event.span_id = "trace", "span"
    assert (event.ip_address, event.user_agent, event.trace_id, event.span_id) == (
        "10.0.0.1",
        "agent/1",
        "trace",
        "span",
    )


# The table's events are built when the tests are collected, which may be long before they run.
COLLECTED_AT = datetime.now(timezone.utc)


@pytest.mark.parametrize(
    ("event", "expected"),
    [
        (
            create_login_success_event("u1", "native"),
            {
                "event_type": "login_success",
                "severity": "info",
                "user_id": "u1",
                "provider_type": "native",
                "message": "User u1 logged in successfully via native",
                "details": {},
            },
        ),
        (
            create_login_error_event(
                "invalid_credentials", "keycloak", "kc1", "10.0.0.1", "ua", "h4sh", attempt=2
            ),
            {
                "event_type": "login_error",
                "severity": "warning",
                "provider_type": "keycloak",
                "provider_id": "kc1",
                "ip_address": "10.0.0.1",
                "user_agent": "ua",
                "error_code": "invalid_credentials",
                "message": "Login failed: invalid_credentials",
                "details": {"attempt": 2, "username_hash": "h4sh"},
            },
        ),
        (
            create_account_locked_event("native", username_hash="h", wait_seconds=300, n=1),
            {
                "event_type": "login_error_limit_exceed",
                "severity": "warning",
                "provider_type": "native",
                "error_code": "account_temporarily_locked",
                "message": "Account temporarily locked due to too many failed attempts",
                "details": {"n": 1, "username_hash": "h", "wait_seconds": 300},
            },
        ),
        (
            create_account_locked_event("native", username_hash="", wait_seconds=0),
            {
                "event_type": "login_error_limit_exceed",
                "severity": "warning",
                "provider_type": "native",
                "error_code": "account_temporarily_locked",
                "message": "Account temporarily locked due to too many failed attempts",
                "details": {},
            },
        ),
        (
            create_permission_denied_event("u1", "docs:write", "doc-9", path="/d"),
            {
                "event_type": "permission_denied",
                "severity": "warning",
                "user_id": "u1",
                "resource_id": "doc-9",
                "error_code": "permission_denied",
                "message": "Permission denied: docs:write",
                "details": {"permission": "docs:write", "path": "/d"},
            },
        ),
        (
            create_agent_registered_event("ag1", "Helper", "u1", "org1"),
            {
                "event_type": "agent_registered",
                "severity": "info",
                "user_id": "u1",
                "organization_id": "org1",
                "resource_id": "ag1",
                "message": "Agent 'Helper' (ag1) registered by user u1",
                "details": {"agent_name": "Helper", "owner_user_id": "u1"},
            },
        ),
        (
            create_delegation_created_event("u1", "ag1", "t1", ["docs:read"], "org1", via="api"),
            {
                "event_type": "delegation_created",
                "severity": "info",
                "user_id": "u1",
                "organization_id": "org1",
                "resource_id": "ag1",
                "message": "Delegation created: u1 -> ag1 for task t1",
                "details": {
                    "agent_id": "ag1",
                    "task_id": "t1",
                    "via": "api",
                    "scopes": ["docs:read"],
                },
            },
        ),
        (
            create_delegation_created_event("u1", "ag1", "t1", []),
            {
                "event_type": "delegation_created",
                "severity": "info",
                "user_id": "u1",
                "resource_id": "ag1",
                "message": "Delegation created: u1 -> ag1 for task t1",
                "details": {"agent_id": "ag1", "task_id": "t1"},
            },
        ),
        (
            create_delegation_denied_event("depth exceeded", "u1", "ag1", n=1),
            {
                "event_type": "delegation_scope_escalation_denied",
                "severity": "warning",
                "user_id": "u1",
                "resource_id": "ag1",
                "message": "Delegation denied: depth exceeded",
                "details": {"reason": "depth exceeded", "n": 1, "agent_id": "ag1"},
            },
        ),
        (
            create_resource_constraint_denied_event("wrong project", "u1", "ag1", "project_id"),
            {
                "event_type": "delegation_resource_constraint_denied",
                "severity": "warning",
                "user_id": "u1",
                "resource_id": "ag1",
                "error_code": "resource_constraint_violation",
                "message": "Resource constraint denied: wrong project",
                "details": {
                    "reason": "wrong project",
                    "agent_id": "ag1",
                    "constraint_key": "project_id",
                },
            },
        ),
    ],
)
def test_factories_build_described_event(event: AuditEvent, expected: dict[str, Any]) -> None:
    fields = event.model_dump(exclude={"timestamp"})
    assert {name: value for name, value in fields.items() if value is not None} == expected
    # Dict equality ignores order; the key order is part of the layout.
    assert list(event.details) == list(expected["details"])
    assert event.timestamp.utcoffset() == timedelta(0)
    assert COLLECTED_AT <= event.timestamp <= datetime.now(timezone.utc)


def test_delegation_created_keeps_given_scope_list() -> None:
    scopes = ["docs:read"]
    assert create_delegation_created_event("u", "a", "t", scopes).details["scopes"] is scopes


def test_delegation_denied_carries_given_error_code() -> None:
    event = create_delegation_denied_event("r", error_code="scope_escalation")
    assert event.error_code == "scope_escalation"
    assert event.event_type == AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED


def test_factory_extra_named_details_is_nested() -> None:
    event = create_login_success_event("u", "native", details={"a": 1})
    assert event.details == {"details": {"a": 1}}


def test_factory_none_for_required_string_reads_none() -> None:
    event = create_permission_denied_event(None, None)  # type: ignore[arg-type]
    assert event.user_id is None
    assert event.message == "Permission denied: None"


def test_factory_wrong_kind_fails_record_validation() -> None:
    with pytest.raises(ValidationError, match="user_id"):
        create_login_success_event(7, "native")  # type: ignore[arg-type]
