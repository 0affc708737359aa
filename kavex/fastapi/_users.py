"""The user dependencies and the permission and role guards, over either configuration.

The user dependencies and guards of one request share one session check (see
``kavex.fastapi.session_check``).
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable

from fastapi import Request, Response

from kavex.core.authorization_header import AUTHORIZATION_HEADER
from kavex.core.exceptions import AuthenticationError, ConfigurationError, PermissionDeniedError
from kavex.core.roles.standard import StandardRole
from kavex.core.types.user import User
from kavex.fastapi._configuration import (
    _Dependency,
    audit_permission_denied,
    get_gateway_from_request,
    get_iam_gateway,
    registered_organization,
    state_organization,
)
from kavex.fastapi.session_check import (
    NO_REQUEST,
    NO_RESPONSE,
    _extract_dpop_token_from_header,
    authenticate_request,
    credential_from_the_request,
    holds_permission,
)


def _extract_token_from_header(authorization: str | None) -> str | None:
    """The token of a Bearer or DPoP ``Authorization`` value, else None."""
    return _extract_dpop_token_from_header(authorization)


# Users


@credential_from_the_request("authorization", AUTHORIZATION_HEADER)
async def get_current_user(
    authorization: str | None = None,
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
    response: Response = NO_RESPONSE,
) -> User:
    """The user of the request's session, over the module-level configuration."""
    return await _authenticated(authorization, organization_id, request, False, response)


async def _authenticated(
    authorization: str | None,
    organization_id: str | None,
    request: Request | None,
    with_permissions: bool,
    response: Response | None,
) -> User:
    gateway = get_iam_gateway()  # a missing gateway is said before a missing organisation
    organization = registered_organization(organization_id)
    return await authenticate_request(
        gateway, authorization, organization, request, with_permissions, response
    )


@credential_from_the_request("authorization", AUTHORIZATION_HEADER)
async def get_current_user_optional(
    authorization: str | None = None,
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
    response: Response = NO_RESPONSE,
) -> User | None:
    """The user of the request's session, or None where no session is admitted; an outage is still
    raised (503)."""
    try:
        return await get_current_user(
            authorization, organization_id, request=request, response=response
        )
    except (AuthenticationError, ConfigurationError):
        return None


# Permissions and roles


def _permission_refused(permission: str) -> PermissionDeniedError:
    return PermissionDeniedError(f"Permission '{permission}' required", permission=permission)


def _audit_user_denial(user: User, requirement: str, organization_id: str | None) -> None:
    audit_permission_denied(user.id, requirement, registered_organization(organization_id))


def _user_guard(
    check: Callable[[User, str | None, Request | None], Awaitable[None]],
    with_permissions: bool = False,
) -> _Dependency:
    """A new guard that authenticates the request (reading the user's permission names with
    the session when ``with_permissions``), then runs ``check`` on the user, the request's
    ``organization_id`` and the request."""

    @credential_from_the_request("authorization", AUTHORIZATION_HEADER)
    async def dependency(
        authorization: str | None = None,
        organization_id: str | None = None,
        *,
        request: Request = NO_REQUEST,
        response: Response = NO_RESPONSE,
    ) -> None:
        user = await _authenticated(
            authorization, organization_id, request, with_permissions, response
        )
        await check(user, organization_id, request)

    return dependency


def _role_guard(admits: Callable[[User], bool], requirement: str, message: str) -> _Dependency:
    async def check(user: User, organization_id: str | None, request: Request | None) -> None:
        if not admits(user):
            _audit_user_denial(user, requirement, organization_id)
            raise PermissionDeniedError(message)

    return _user_guard(check)


def require_permission(permission: str) -> _Dependency:
    """A guard that admits a user holding ``permission`` in the request's organisation (403
    otherwise)."""
    return require_all_permissions(permission)


def require_all_permissions(*permissions: str) -> _Dependency:
    """A guard that admits a user holding every one of ``permissions`` (403 otherwise)."""

    async def check(user: User, organization_id: str | None, request: Request | None) -> None:
        gateway = get_iam_gateway()
        organization = registered_organization(organization_id)
        for permission in permissions:
            if not await holds_permission(request, gateway, user, permission, organization):
                audit_permission_denied(user.id, permission, organization)
                raise _permission_refused(permission)

    return _user_guard(check, with_permissions=True)


def require_role(role: str) -> _Dependency:
    """A guard that admits a user holding ``role`` (403 otherwise)."""
    return _role_guard(lambda user: user.has_role(role), f"role:{role}", f"Role '{role}' required")


def require_any_role(*roles: str) -> _Dependency:
    """A guard that admits a user holding one of ``roles`` (403 otherwise)."""
    return _role_guard(
        lambda user: any(user.has_role(role) for role in roles),
        f"role:any({'|'.join(roles)})",
        f"One of roles {roles} required",
    )


# Standard roles


def require_standard_role(role: StandardRole, respect_hierarchy: bool = True) -> _Dependency:
    """A guard that admits a user of standard role ``role``, or above it unless
    ``respect_hierarchy`` is false (403 otherwise)."""
    return _role_guard(
        lambda user: user.has_standard_role(role, respect_hierarchy=respect_hierarchy),
        f"role:{role.value}",
        f"Standard role '{role.value}' required",
    )


def require_org_admin() -> _Dependency:
    """A guard that admits an organisation administrator or above."""
    return require_standard_role(StandardRole.ORG_ADMIN)


def require_org_member() -> _Dependency:
    """A guard that admits an organisation member or above."""
    return require_standard_role(StandardRole.ORG_MEMBER)


def require_platform_admin() -> _Dependency:
    """A guard that admits a platform administrator."""
    return require_standard_role(StandardRole.PLATFORM_ADMIN)


# The application-state configuration


class IAMDependencies:
    """Dependencies over ``app.state.iam_gateway`` and ``app.state.default_organization_id``;
    stateless, so one instance serves every route. Refusals here are not audited."""

    @credential_from_the_request("authorization", AUTHORIZATION_HEADER)
    async def get_current_user(
        self,
        request: Request,
        authorization: str | None = None,
        organization_id: str | None = None,
        response: Response = NO_RESPONSE,
    ) -> User:
        return await self._authenticated(request, authorization, organization_id, False, response)

    async def _authenticated(
        self,
        request: Request,
        authorization: str | None,
        organization_id: str | None,
        with_permissions: bool,
        response: Response | None = None,
    ) -> User:
        gateway = get_gateway_from_request(request)
        organization = state_organization(request, organization_id)
        return await authenticate_request(
            gateway, authorization, organization, request, with_permissions, response
        )

    @credential_from_the_request("authorization", AUTHORIZATION_HEADER)
    async def get_current_user_optional(
        self,
        request: Request,
        authorization: str | None = None,
        organization_id: str | None = None,
        response: Response = NO_RESPONSE,
    ) -> User | None:
        try:
            return await self.get_current_user(request, authorization, organization_id, response)
        except (AuthenticationError, ConfigurationError):
            return None

    def _guard(
        self,
        check: Callable[[Request, User, str | None], Awaitable[None]],
        with_permissions: bool = False,
    ) -> _Dependency:
        @credential_from_the_request("authorization", AUTHORIZATION_HEADER)
        async def dependency(
            request: Request,
            authorization: str | None = None,
            organization_id: str | None = None,
            response: Response = NO_RESPONSE,
        ) -> None:
            user = await self._authenticated(
                request, authorization, organization_id, with_permissions, response
            )
            await check(request, user, organization_id)

        return dependency

    def require_permission(self, permission: str) -> _Dependency:
        async def check(request: Request, user: User, organization_id: str | None) -> None:
            gateway = get_gateway_from_request(request)
            organization = state_organization(request, organization_id)
            if not await holds_permission(request, gateway, user, permission, organization):
                raise _permission_refused(permission)

        return self._guard(check, with_permissions=True)

    def require_role(self, role: str) -> _Dependency:
        async def check(request: Request, user: User, organization_id: str | None) -> None:
            if not user.has_role(role):
                raise PermissionDeniedError(f"Role '{role}' required")

        return self._guard(check)
