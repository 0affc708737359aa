"""The permission-denied audit event of a web guard's refusal, recorded best effort.

A missing gateway or a failing audit step is logged and swallowed, so auditing a denial never
turns the refusal into another answer. Each web integration passes its own gateway look-up
and its own logger.
"""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import TYPE_CHECKING

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import ConfigurationError
from kavex.core.types.audit import create_permission_denied_event

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway


def record_permission_denied(
    get_gateway: Callable[[], IAMGateway],
    log: logging.Logger,
    user_id: str,
    permission: str,
    organization_id: str | None = None,
    run: Callable[..., None] | None = None,
) -> None:
    """Hand the gateway's handlers the event that ``user_id`` was refused ``permission``.

    The gateway is looked up here, at the refusal: ``run`` (called with the handing step and
    its arguments; by default the step runs at once) may run it later on another loop, when
    another gateway may be the registered one.
    """
    try:
        gateway = get_gateway()
    except ConfigurationError:
        log.debug(
            "No IAMGateway configured; skipping permission-denied audit event for user %s",
            shown_text(user_id),
        )
        return
    except Exception:
        _log_failure(log, user_id)
        return
    (run or _now)(_hand_to_handlers, gateway, log, user_id, permission, organization_id)


def _now(step: Callable[..., None], *args: object) -> None:
    step(*args)


def _hand_to_handlers(
    gateway: IAMGateway,
    log: logging.Logger,
    user_id: str,
    permission: str,
    organization_id: str | None,
) -> None:
    try:
        event = create_permission_denied_event(user_id=user_id, permission=permission)
        if organization_id is not None:
            event.organization_id = organization_id
        gateway._emit_audit_event(event)
    except Exception:
        _log_failure(log, user_id)


def _log_failure(log: logging.Logger, user_id: str) -> None:
    log.exception("Failed to record permission-denied audit event for user %s", shown_text(user_id))
