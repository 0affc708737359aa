"""Audit events: the record, its types and severities, and factories for common events."""

from __future__ import annotations

from datetime import datetime, timezone
from enum import Enum
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

__all__ = [
    "AuditEventType",
    "AuditSeverity",
    "AuditEvent",
    "create_login_success_event",
    "create_login_error_event",
    "create_account_locked_event",
    "create_permission_denied_event",
    "create_agent_registered_event",
    "create_delegation_created_event",
    "create_delegation_denied_event",
    "create_resource_constraint_denied_event",
]


class AuditEventType(str, Enum):
    """What an audit event records; every value is the member's name in lower case."""

    # Logins and tokens
    LOGIN_SUCCESS = "login_success"
    LOGIN_ERROR = "login_error"
    LOGIN_ERROR_LIMIT_EXCEED = "login_error_limit_exceed"
    LOGOUT = "logout"
    TOKEN_ISSUED = "token_issued"
    TOKEN_REFRESHED = "token_refreshed"
    TOKEN_REVOKED = "token_revoked"
    TOKEN_VALIDATION_FAILED = "token_validation_failed"
    # Sessions
    SESSION_CREATED = "session_created"
    SESSION_VALIDATED = "session_validated"
    SESSION_EXPIRED = "session_expired"
    SESSION_REVOKED = "session_revoked"
    SESSION_REVOKED_ALL = "session_revoked_all"
    # Multi-factor authentication
    MFA_CHALLENGE_CREATED = "mfa_challenge_created"
    MFA_SUCCESS = "mfa_success"
    MFA_ERROR = "mfa_error"
    MFA_ERROR_LIMIT_EXCEED = "mfa_error_limit_exceed"
    MFA_ENROLLED = "mfa_enrolled"
    MFA_UNENROLLED = "mfa_unenrolled"
    MFA_BACKUP_CODE_USED = "mfa_backup_code_used"
    # API keys
    API_KEY_CREATED = "api_key_created"
    API_KEY_VALIDATED = "api_key_validated"
    API_KEY_VALIDATION_FAILED = "api_key_validation_failed"
    API_KEY_REVOKED = "api_key_revoked"
    API_KEY_ROTATED = "api_key_rotated"
    API_KEY_EXPIRED = "api_key_expired"
    # Local credentials
    CREDENTIAL_CREATED = "credential_created"
    CREDENTIAL_AUTH_SUCCESS = "credential_auth_success"
    CREDENTIAL_AUTH_FAILED = "credential_auth_failed"
    CREDENTIAL_PASSWORD_UPDATED = "credential_password_updated"
    CREDENTIAL_PASSWORD_RESET_REQUESTED = "credential_password_reset_requested"
    CREDENTIAL_PASSWORD_RESET_COMPLETED = "credential_password_reset_completed"
    # Users
    USER_CREATED = "user_created"
    USER_UPDATED = "user_updated"
    USER_DELETED = "user_deleted"
    USER_ACTIVATED = "user_activated"
    USER_DEACTIVATED = "user_deactivated"
    USER_EMAIL_VERIFIED = "user_email_verified"
    # Permissions and roles
    PERMISSION_GRANTED = "permission_granted"
    PERMISSION_REVOKED = "permission_revoked"
    PERMISSION_DENIED = "permission_denied"
    ROLE_ASSIGNED = "role_assigned"
    ROLE_REMOVED = "role_removed"
    # Organisation membership
    ORG_USER_ADDED = "org_user_added"
    ORG_USER_REMOVED = "org_user_removed"
    ORG_USER_ROLE_CHANGED = "org_user_role_changed"
    # Third-party integrations
    INTEGRATION_STORED = "integration_stored"
    INTEGRATION_RETRIEVED = "integration_retrieved"
    INTEGRATION_UPDATED = "integration_updated"
    INTEGRATION_DELETED = "integration_deleted"
    # External identities
    JIT_PROVISION = "jit_provision"
    IDENTITY_LINKED = "identity_linked"
    IDENTITY_UNLINKED = "identity_unlinked"
    # Agents
    AGENT_REGISTERED = "agent_registered"
    AGENT_REVOKED = "agent_revoked"
    AGENT_SUSPENDED = "agent_suspended"
    AGENT_REACTIVATED = "agent_reactivated"
    # Delegation
    DELEGATION_CREATED = "delegation_created"
    DELEGATION_VALIDATED = "delegation_validated"
    DELEGATION_VALIDATION_FAILED = "delegation_validation_failed"
    DELEGATION_SCOPE_ESCALATION_DENIED = "delegation_scope_escalation_denied"
    DELEGATION_DEPTH_EXCEEDED = "delegation_depth_exceeded"
    DELEGATION_RESOURCE_CONSTRAINT_DENIED = "delegation_resource_constraint_denied"
    DELEGATION_DENIED = "delegation_denied"
    # SSO partners
    PARTNER_REGISTERED = "partner_registered"
    PARTNER_UPDATED = "partner_updated"
    PARTNER_DEACTIVATED = "partner_deactivated"
    PARTNER_REACTIVATED = "partner_reactivated"
    PARTNER_SECRET_ROTATED = "partner_secret_rotated"
    PARTNER_SIGNATURE_VALIDATION_FAILED = "partner_signature_validation_failed"


class AuditSeverity(str, Enum):
    """How serious an audit event is, from least to most severe."""

    DEBUG = "debug"
    INFO = "info"
    WARNING = "warning"
    ERROR = "error"
    CRITICAL = "critical"


class AuditEvent(BaseModel):
    """One audited occurrence; handlers may complete it in place (audit context, trace ids)."""

    model_config = ConfigDict(use_enum_values=True)

    event_type: AuditEventType
    severity: AuditSeverity = AuditSeverity.INFO
    timestamp: datetime = Field(default_factory=lambda: datetime.now(timezone.utc))
    user_id: str | None = None
    organization_id: str | None = None
    provider_type: str | None = None
    provider_id: str | None = None
    ip_address: str | None = None
    user_agent: str | None = None
    resource_id: str | None = None
    details: dict[str, Any] = Field(default_factory=dict)
    error_code: str | None = None
    message: str | None = None
    trace_id: str | None = None
    span_id: str | None = None


def _details(leading: dict[str, Any], extras: dict[str, Any], **when_true: Any) -> dict[str, Any]:
    """The fixed leading keys, then the caller's extras in order, then each trailing key whose
    value is true (an empty hash, a zero wait or an empty scope list is left out)."""
    built = {**leading, **extras}
    built.update((key, value) for key, value in when_true.items() if value)
    return built


def create_login_success_event(
    user_id: str,
    provider_type: str,
    provider_id: str | None = None,
    ip_address: str | None = None,
    user_agent: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of a successful login by ``user_id`` through ``provider_type``."""
    return AuditEvent(
        event_type=AuditEventType.LOGIN_SUCCESS,
        severity=AuditSeverity.INFO,
        user_id=user_id,
        provider_type=provider_type,
        provider_id=provider_id,
        ip_address=ip_address,
        user_agent=user_agent,
        message=f"User {user_id} logged in successfully via {provider_type}",
        details=details,
    )


def create_login_error_event(
    error_code: str,
    provider_type: str,
    provider_id: str | None = None,
    ip_address: str | None = None,
    user_agent: str | None = None,
    username_hash: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of a failed login; the username appears only as ``username_hash``."""
    return AuditEvent(
        event_type=AuditEventType.LOGIN_ERROR,
        severity=AuditSeverity.WARNING,
        provider_type=provider_type,
        provider_id=provider_id,
        ip_address=ip_address,
        user_agent=user_agent,
        error_code=error_code,
        message=f"Login failed: {error_code}",
        details=_details({}, details, username_hash=username_hash),
    )


def create_account_locked_event(
    provider_type: str,
    provider_id: str | None = None,
    ip_address: str | None = None,
    user_agent: str | None = None,
    username_hash: str | None = None,
    wait_seconds: int | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of a login refused because too many failures locked the account for
    ``wait_seconds``."""
    return AuditEvent(
        event_type=AuditEventType.LOGIN_ERROR_LIMIT_EXCEED,
        severity=AuditSeverity.WARNING,
        provider_type=provider_type,
        provider_id=provider_id,
        ip_address=ip_address,
        user_agent=user_agent,
        error_code="account_temporarily_locked",
        message="Account temporarily locked due to too many failed attempts",
        details=_details({}, details, username_hash=username_hash, wait_seconds=wait_seconds),
    )


def create_permission_denied_event(
    user_id: str,
    permission: str,
    resource_id: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of ``user_id`` refused ``permission``, on ``resource_id`` where given."""
    return AuditEvent(
        event_type=AuditEventType.PERMISSION_DENIED,
        severity=AuditSeverity.WARNING,
        user_id=user_id,
        resource_id=resource_id,
        error_code="permission_denied",
        message=f"Permission denied: {permission}",
        details=_details({"permission": permission}, details),
    )


def create_agent_registered_event(
    agent_id: str,
    agent_name: str,
    owner_user_id: str,
    organization_id: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of agent ``agent_id`` registered by ``owner_user_id``."""
    return AuditEvent(
        event_type=AuditEventType.AGENT_REGISTERED,
        severity=AuditSeverity.INFO,
        user_id=owner_user_id,
        organization_id=organization_id,
        resource_id=agent_id,
        message=f"Agent '{agent_name}' ({agent_id}) registered by user {owner_user_id}",
        details=_details({"agent_name": agent_name, "owner_user_id": owner_user_id}, details),
    )


def create_delegation_created_event(
    principal_id: str,
    agent_id: str,
    task_id: str,
    scopes: list[str] | None = None,
    organization_id: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of ``principal_id`` delegating ``scopes`` to ``agent_id`` for ``task_id``."""
    return AuditEvent(
        event_type=AuditEventType.DELEGATION_CREATED,
        severity=AuditSeverity.INFO,
        user_id=principal_id,
        organization_id=organization_id,
        resource_id=agent_id,
        message=f"Delegation created: {principal_id} -> {agent_id} for task {task_id}",
        details=_details({"agent_id": agent_id, "task_id": task_id}, details, scopes=scopes),
    )


def create_delegation_denied_event(
    reason: str,
    principal_id: str | None = None,
    agent_id: str | None = None,
    error_code: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of a delegation refused for ``reason``."""
    return AuditEvent(
        event_type=AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
        severity=AuditSeverity.WARNING,
        user_id=principal_id,
        resource_id=agent_id,
        error_code=error_code,
        message=f"Delegation denied: {reason}",
        details=_details({"reason": reason}, details, agent_id=agent_id),
    )


def create_resource_constraint_denied_event(
    reason: str,
    principal_id: str | None = None,
    agent_id: str | None = None,
    constraint_key: str | None = None,
    **details: Any,
) -> AuditEvent:
    """The audit event of a delegated request refused by its resource constraint ``constraint_key``."""
    return AuditEvent(
        event_type=AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED,
        severity=AuditSeverity.WARNING,
        user_id=principal_id,
        resource_id=agent_id,
        error_code="resource_constraint_violation",
        message=f"Resource constraint denied: {reason}",
        details=_details(
            {"reason": reason}, details, agent_id=agent_id, constraint_key=constraint_key
        ),
    )
