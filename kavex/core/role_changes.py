"""Who may assign or remove a user's roles: the standing and the refusal every user store shares.

A platform administrator may change anyone's roles; an organisation administrator only within
that organisation, and each store narrows that further its own way. A deactivated administrator
may change none.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import PermissionDeniedError, UserNotFoundError
from kavex.core.organization_bounds import serves_organization
from kavex.core.roles.standard import StandardRole

if TYPE_CHECKING:
    from kavex.core.types.user import User

__all__ = ["role_change_denied", "role_change_standing"]


def role_change_standing(
    caller: User | None, caller_id: str, organization_id: str
) -> StandardRole | None:
    """``PLATFORM_ADMIN`` or ``ORG_ADMIN`` when the caller holds it over ``organization_id``,
    else None; a caller that was not found raises ``UserNotFoundError``. A deactivated caller
    holds no standing, whatever its roles."""
    if caller is None:
        raise UserNotFoundError(
            f"Caller user not found: {shown_text(caller_id)}", user_id=caller_id
        )
    if not caller.is_active:
        return None
    if caller.has_standard_role(StandardRole.PLATFORM_ADMIN):
        return StandardRole.PLATFORM_ADMIN
    if caller.has_standard_role(StandardRole.ORG_ADMIN) and serves_organization(
        caller.organization_id, organization_id, unnamed_serves_every=False
    ):
        return StandardRole.ORG_ADMIN
    return None


def role_change_denied(
    caller_id: str, target_user_id: str, organization_id: str, operation: str
) -> PermissionDeniedError:
    """The refusal of a role change (``operation`` is "assign" or "remove") to raise."""
    return PermissionDeniedError(
        f"User {shown_text(caller_id)} does not have permission to {operation} roles",
        permission=f"roles:{operation}",
        details={
            "caller_id": caller_id,
            "target_user_id": target_user_id,
            "organization_id": organization_id,
        },
    )
