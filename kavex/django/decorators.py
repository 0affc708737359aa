"""View decorators: a signed-in user, permissions, roles, standard roles, API key scopes.

Each works alone (it makes its own check for a user or key when no middleware made it) and on
plain and coroutine views alike; a refusal is a JSON 401 or 403, and every 403 is first
audited.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING

from kavex.core.challenges import API_KEY_SCHEME
from kavex.core.roles.standard import StandardRole
from kavex.django._guards import (
    F,
    api_key_lacks_scope,
    api_key_organization_denial,
    forbidden_response,
    get_kavex_user,
    get_organization_id,
    guard_view,
    refusal,
    unauthorized_response,
    usable_api_key,
)
from kavex.django._identify import API_KEY, USER
from kavex.django._permissions import (
    find_missing_permission_async,
    find_missing_permission_sync,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from kavex.core.types.user import User


def kavex_login_required(view_func: F) -> F:
    """Admit a request only when a user is on it."""

    def check(request: HttpRequest) -> HttpResponse | None:
        return unauthorized_response() if get_kavex_user(request) is None else None

    return guard_view(view_func, check, identify=USER)


def _permission_refusal(
    request: HttpRequest, user: User, missing: str | None
) -> HttpResponse | None:
    if missing is None:
        return None
    return forbidden_response(
        f"Permission '{missing}' required",
        user_id=user.id,
        permission=missing,
        organization_id=get_organization_id(request),
    )


def require_permission(permission: str) -> Callable[[F], F]:
    """Require one permission: the user's own, or granted by the gateway in the organisation."""
    return require_all_permissions(permission)


def require_all_permissions(*permissions: str) -> Callable[[F], F]:
    """Require every permission given; the first missing one is reported."""

    def decorator(view_func: F) -> F:
        def check(request: HttpRequest) -> HttpResponse | None:
            user = get_kavex_user(request)
            if user is None:
                return unauthorized_response()
            org_id = get_organization_id(request)
            return _permission_refusal(
                request, user, find_missing_permission_sync(user, permissions, org_id, request)
            )

        async def async_check(request: HttpRequest) -> HttpResponse | None:
            user = get_kavex_user(request)
            if user is None:
                return unauthorized_response()
            org_id = get_organization_id(request)
            return _permission_refusal(
                request,
                user,
                await find_missing_permission_async(user, permissions, org_id, request),
            )

        return guard_view(view_func, check, async_check, USER)

    return decorator


def _role_guard(test: Callable[[User], bool], message: str, label: str) -> Callable[[F], F]:
    def decorator(view_func: F) -> F:
        def check(request: HttpRequest) -> HttpResponse | None:
            user = get_kavex_user(request)
            if user is None:
                return unauthorized_response()
            if test(user):
                return None
            return forbidden_response(
                message,
                user_id=user.id,
                permission=label,
                organization_id=get_organization_id(request),
            )

        return guard_view(view_func, check, identify=USER)

    return decorator


def require_role(role: str) -> Callable[[F], F]:
    """Require the role by its exact name."""
    return _role_guard(lambda user: user.has_role(role), f"Role '{role}' required", f"role:{role}")


def require_any_role(*roles: str) -> Callable[[F], F]:
    """Require at least one of the roles; no names refuses every user."""
    return _role_guard(
        lambda user: any(user.has_role(role) for role in roles),
        f"One of roles {roles!r} required",
        f"role:any({'|'.join(roles)})",
    )


def require_standard_role(role: StandardRole, respect_hierarchy: bool = True) -> Callable[[F], F]:
    """Require a standard role; higher roles count unless ``respect_hierarchy`` is false."""
    return _role_guard(
        lambda user: user.has_standard_role(role, respect_hierarchy=respect_hierarchy),
        f"Standard role '{role.value}' required",
        f"role:{role.value}",
    )


def require_org_admin() -> Callable[[F], F]:
    """A view decorator that admits an organisation administrator or above."""
    return require_standard_role(StandardRole.ORG_ADMIN)


def require_org_member() -> Callable[[F], F]:
    """A view decorator that admits an organisation member or above."""
    return require_standard_role(StandardRole.ORG_MEMBER)


def require_platform_admin() -> Callable[[F], F]:
    """A view decorator that admits a platform administrator."""
    return require_standard_role(StandardRole.PLATFORM_ADMIN)


def require_api_key_scope(scope: str) -> Callable[[F], F]:
    """Require an API key, of the request's organisation, whose scopes permit ``scope``."""

    def decorator(view_func: F) -> F:
        def check(request: HttpRequest) -> HttpResponse | None:
            identity = usable_api_key(request)
            if identity is None:
                return unauthorized_response(API_KEY_SCHEME)
            denial = api_key_organization_denial(request, identity)
            if denial is not None:
                return refusal(403, "permission_denied", denial)
            if api_key_lacks_scope(identity, scope):
                return refusal(403, "permission_denied", f"API key scope '{scope}' required")
            return None

        return guard_view(view_func, check, identify=API_KEY)

    return decorator
