"""Whether a user holds a permission in an organisation: the one decision of every permission
guard, the FastAPI dependencies, the Django decorators and mixins and the REST framework
classes alike.

The user's own permission list grants first, at no cost. Beyond it only an organisation can
grant: with none known, or an empty one (which holds nobody), nothing more is granted. Then the
names of the user's permissions read with the request's session answer, when there are; else
the gateway is asked (``IAMGateway.check_permission``). The gateway's answer is a grant or a
refusal only when it is one: an outage is raised as ``ProviderUnavailableError`` (503 at a web
edge), and any other failure, raised or answered as an error, is raised as an error (500,
logged at the edge), never taken for a refusal that would hide it.

An edge that must run the gateway's coroutine elsewhere (the Django bridge) takes the two
steps apart: ``decided_grant`` on its own thread, then ``ask_permission`` on the bridge.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

from kavex.core.exceptions import ProviderError
from kavex.core.unavailability import raise_if_unavailable

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway
    from kavex.core.types.user import User

__all__ = ["ask_permission", "decided_grant"]


def decided_grant(
    user: User,
    permission: str,
    organization_id: str | None,
    known: Callable[[str], bool | None],
) -> bool | None:
    """The answer when no round trip is needed; None when the gateway must be asked.

    ``known`` tells the grant in the organisation it is given from the permission names read
    with the request's session, None when none were read; it is called only past the user's
    own list, with an organisation."""
    if user.has_permission(permission):
        return True
    if not organization_id:
        return False
    return known(organization_id)


async def ask_permission(
    gateway: IAMGateway, user_id: str, permission: str, organization_id: str
) -> bool:
    """``IAMGateway.check_permission``'s grant. An error answer is raised: an outage as
    ``ProviderUnavailableError``, any other as ``ProviderError`` naming the permission."""
    result = await gateway.check_permission(user_id, permission, organization_id)
    if result.is_ok:
        return bool(result.value)
    raise_if_unavailable(result)
    error = result.error
    raise ProviderError(
        f"The permission check of '{permission}' failed ({error.code.value}): {error.message}",
        error_code=error.code.value,
    ) from error.cause
