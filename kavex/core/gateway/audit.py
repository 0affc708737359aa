"""The gateway's audit settings, the handlers they give, and the emission of an event."""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any, cast

from kavex.core.audit_context import get_audit_context
from kavex.core.audit_handlers import CallbackAuditHandler
from kavex.core.gateway.logs import logger
from kavex.core.protocols.audit import AuditHandler
from kavex.core.types.audit import AuditEvent


@dataclass
class AuditConfig:
    """The audit settings of one gateway; given at all, it replaces handler auto-wiring."""

    callback: Callable[[AuditEvent], None] | None = None
    handlers: list[AuditHandler] = field(default_factory=list)


def build_audit_handlers(
    audit_config: AuditConfig | None, providers: Iterable[object]
) -> list[AuditHandler]:
    """The handlers of ``audit_config``; without one, those the distinct ``providers`` build."""
    if audit_config is None:
        return _auto_wire_audit_handlers(providers)
    handlers = list(audit_config.handlers)
    if audit_config.callback is not None:
        handlers.append(CallbackAuditHandler(audit_config.callback))
    return handlers


def _auto_wire_audit_handlers(providers: Iterable[object]) -> list[AuditHandler]:
    handlers: list[AuditHandler] = []
    factories: list[object] = []
    for provider in providers:
        # Looked up by name, so that a provider behind a wrapper that forwards its members is
        # wired too; such a wrapper hands over its provider's own bound method, which equals
        # the one read from the provider: one provider in two slots, bare and wrapped, is
        # wired once, or each event would be written twice.
        factory = getattr(provider, "create_audit_handler", None)
        if factory is None or factory in factories:
            continue
        factories.append(factory)
        handler = _try_build_audit_handler(provider, factory)
        if handler is not None:
            handlers.append(handler)
    return handlers


def _try_build_audit_handler(provider: object, factory: Any) -> AuditHandler | None:
    """The handler ``factory`` (the provider's ``create_audit_handler``) builds; none where it
    builds none or fails."""
    try:
        handler = factory()
    except Exception:
        logger.exception(
            "Failed to build audit handler from provider %s; skipping auto-wire for this provider",
            type(provider).__name__,
        )
        return None
    if handler is not None and not callable(getattr(handler, "handle", None)):
        # What cannot take an event is no handler: a stand-in's coroutine, say. Left in the
        # list it would fail at every event.
        if inspect.iscoroutine(handler):
            handler.close()
        logger.warning(
            "Provider %s's create_audit_handler returned no audit handler; skipping auto-wire "
            "for this provider",
            type(provider).__name__,
        )
        return None
    return cast("AuditHandler | None", handler)


def emit_audit_event(handlers: Iterable[AuditHandler], event: AuditEvent) -> None:
    """Complete ``event`` in place from the request's audit context and hand it to every
    handler; a failing handler is logged and never reaches the caller."""
    context = get_audit_context()
    if context is not None:
        if event.ip_address is None and context.ip_address is not None:
            event.ip_address = context.ip_address
        if event.user_agent is None and context.user_agent is not None:
            event.user_agent = context.user_agent
    for handler in handlers:
        try:
            handler.handle(event)
        except Exception:
            logger.exception("Error in audit handler %s", type(handler).__name__)
