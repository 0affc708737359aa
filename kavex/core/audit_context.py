"""Request-scoped client metadata for audit events.

The application's request middleware calls ``set_audit_context`` when a request starts and
``clear_audit_context`` when it ends; the gateway reads the context whenever it emits an audit
event and fills in the client address and user agent the event lacks. The value lives in a
context variable, so each asyncio task (and each thread) sees its own.
"""

from __future__ import annotations

from contextvars import ContextVar

from pydantic import BaseModel, ConfigDict

__all__ = ["AuditContext", "set_audit_context", "get_audit_context", "clear_audit_context"]


class AuditContext(BaseModel):
    """Client metadata of the current request."""

    model_config = ConfigDict(frozen=True)

    ip_address: str | None = None
    user_agent: str | None = None


_audit_context: ContextVar[AuditContext | None] = ContextVar("kavex_audit_context", default=None)


def set_audit_context(ip_address: str | None = None, user_agent: str | None = None) -> None:
    """Make a context of exactly these two values current, replacing any earlier one whole."""
    _audit_context.set(AuditContext(ip_address=ip_address, user_agent=user_agent))


def get_audit_context() -> AuditContext | None:
    """The current context, or None when none is set here or it was cleared."""
    return _audit_context.get()


def clear_audit_context() -> None:
    """Drop the current context (to None, not to an outer value)."""
    _audit_context.set(None)
