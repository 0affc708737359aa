"""The permission checks of the Django integration: the view decorators, the mixins, the REST
framework classes and the authentication backend's ``has_perm`` alike.

Each decides as ``kavex.core.permission_grant`` says, with the permission names read with the
request's session when there are, and asks the gateway on the bridge loop otherwise. An outage
is raised (a guard answers it 503), and so is any other failure to ask the gateway, a missing
gateway included: an error, never a refusal that hides it.
"""

from __future__ import annotations

from collections.abc import Coroutine
from typing import TYPE_CHECKING, Any

from kavex.core.permission_grant import ask_permission, decided_grant
from kavex.django._checks import known_grant
from kavex.django.bridge import run_on_bridge, run_sync
from kavex.django.conf import get_iam_gateway

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.types.user import User


def _decided(
    user: User, permission: str, org_id: str | None, request: HttpRequest | None
) -> bool | None:
    """The answer when no round trip is needed (the user's own list, no organisation, or the
    names read with the request's session); None when the gateway must be asked."""
    return decided_grant(
        user,
        permission,
        org_id,
        lambda organization: known_grant(
            request, get_iam_gateway(), user.id, permission, organization
        ),
    )


def _asked(user: User, permission: str, org_id: str | None) -> Coroutine[Any, Any, bool]:
    assert org_id  # asked only past _decided, which answers without one
    return ask_permission(get_iam_gateway(), user.id, permission, org_id)


def check_permission_sync(
    user: User, permission: str, org_id: str | None, request: HttpRequest | None = None
) -> bool:
    decided = _decided(user, permission, org_id, request)
    if decided is not None:
        return decided
    return run_sync(_asked(user, permission, org_id))


async def check_permission_async(
    user: User, permission: str, org_id: str | None, request: HttpRequest | None = None
) -> bool:
    decided = _decided(user, permission, org_id, request)
    if decided is not None:
        return decided
    return await run_on_bridge(_asked(user, permission, org_id))


def find_missing_permission_sync(
    user: User,
    permissions: tuple[str, ...] | list[str],
    org_id: str | None,
    request: HttpRequest | None = None,
) -> str | None:
    """The first permission not granted, in order; later ones are not checked."""
    return next(
        (p for p in permissions if not check_permission_sync(user, p, org_id, request)), None
    )


async def find_missing_permission_async(
    user: User,
    permissions: tuple[str, ...] | list[str],
    org_id: str | None,
    request: HttpRequest | None = None,
) -> str | None:
    for permission in permissions:
        if not await check_permission_async(user, permission, org_id, request):
            return permission
    return None


def any_permission_granted_sync(
    user: User, permissions: list[str], org_id: str | None, request: HttpRequest | None = None
) -> bool:
    return any(check_permission_sync(user, p, org_id, request) for p in permissions)


async def any_permission_granted_async(
    user: User, permissions: list[str], org_id: str | None, request: HttpRequest | None = None
) -> bool:
    for permission in permissions:
        if await check_permission_async(user, permission, org_id, request):
            return True
    return False
