"""Permission-denied audit events for the refusals of the Django guards.

Recording is best effort: a missing gateway or a failing audit step is logged and swallowed,
so auditing a denial never turns the 403 into a 500.
"""

from __future__ import annotations

import logging
from typing import Any

from kavex.core.denial_audit import record_permission_denied
from kavex.django.bridge import call_on_bridge
from kavex.django.conf import get_iam_gateway

logger = logging.getLogger(__name__)


def emit_permission_denied(
    user_id: str, permission: str, organization_id: str | None = None
) -> None:
    """Record that ``user_id`` was refused what ``permission`` names (a permission, "role:...",
    "scope:..." or "any(...|...)")."""
    # The gateway that refused, looked up now; its handlers run on the bridge, where their work
    # (the native store's audit writer) joins its pool.
    record_permission_denied(
        get_iam_gateway, logger, user_id, permission, organization_id, run=call_on_bridge
    )


def api_key_actor_id(identity: Any) -> str:
    """A personal key's owner, else "api_key:" and the key's id: no key id passes for a user."""
    user_id = getattr(identity, "user_id", None)
    if user_id:
        return str(user_id)
    return f"api_key:{getattr(identity, 'api_key_id', None) or 'unknown'}"


def api_key_organization_id(identity: Any) -> str | None:
    return getattr(identity, "organization_id", None)
