"""Class-based view mixins for Kavex Django integration.

Put a mixin ahead of the view base class; its ``dispatch`` refuses or hands the request on to
the next ``dispatch``. Views whose handlers are coroutines get awaitable answers, and their
permission checks await the gateway on the bridge loop.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from kavex.core.challenges import API_KEY_SCHEME, BEARER_SCHEME, challenge
from kavex.core.roles.standard import StandardRole
from kavex.core.scopes import is_permitted
from kavex.django._audit import emit_permission_denied
from kavex.django._guards import (
    api_key_lacks_scope,
    api_key_organization_denial,
    get_kavex_user,
    guarded_dispatch,
    refusal,
    usable_api_key,
)
from kavex.django._guards import get_organization_id as _guard_organization_id
from kavex.django._permissions import (
    any_permission_granted_async,
    any_permission_granted_sync,
    find_missing_permission_async,
    find_missing_permission_sync,
)
from kavex.django._refusals import Credential
from kavex.django.conf import challenge_realm

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from kavex.core.types.user import User


def _get_organization_id(request: HttpRequest) -> str | None:
    """Get the organization ID from the request."""
    return _guard_organization_id(request)


class KavexLoginRequiredMixin:
    """Mixin that requires Kavex authentication for class-based views."""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        """Dispatch the request after checking authentication."""
        return guarded_dispatch(
            self, KavexLoginRequiredMixin, request, args, kwargs, self._login_refusal
        )

    def _login_refusal(self, request: HttpRequest) -> HttpResponse | None:
        if get_kavex_user(request) is None:
            return self.handle_no_authentication(request)
        return None

    def handle_no_authentication(self, _request: HttpRequest) -> HttpResponse:
        """Handle unauthenticated requests.

        Override this method to customize the response for unauthenticated requests.
        """
        return refusal(
            401,
            "authentication_required",
            "Authentication required",
            challenge(BEARER_SCHEME, challenge_realm()),
        )


class PermissionRequiredMixin(KavexLoginRequiredMixin):
    """Mixin that requires ``required_permission`` (or any of ``get_required_permissions``;
    all of them when ``check_all_permissions`` is true)."""

    required_permission: str | None = None
    check_all_permissions: bool = False
    _denied_permission: str | None = None

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        return guarded_dispatch(
            self,
            PermissionRequiredMixin,
            request,
            args,
            kwargs,
            self._permission_refusal,
            self._permission_refusal_async,
        )

    def _permission_refusal(self, request: HttpRequest) -> HttpResponse | None:
        user = get_kavex_user(request)
        if user is None:
            return self.handle_no_authentication(request)
        permissions = self.get_required_permissions()
        if not permissions or self._check_permissions(request, user, permissions):
            return None
        return self._refuse(request, user, permissions)

    async def _permission_refusal_async(self, request: HttpRequest) -> HttpResponse | None:
        user = get_kavex_user(request)
        if user is None:
            return self.handle_no_authentication(request)
        permissions = self.get_required_permissions()
        if not permissions or await self._check_permissions_async(request, user, permissions):
            return None
        return self._refuse(request, user, permissions)

    def _refuse(self, request: HttpRequest, user: User, permissions: list[str]) -> HttpResponse:
        emit_permission_denied(
            user.id, self._denied_permission_label(permissions), _get_organization_id(request)
        )
        return self.handle_no_permission(request)

    def _denied_permission_label(self, permissions: list[str]) -> str:
        if self._denied_permission is not None:
            return self._denied_permission
        if len(permissions) == 1:
            return permissions[0]
        return f"any({'|'.join(permissions)})"

    def get_required_permissions(self) -> list[str]:
        """The permissions the view needs: ``required_permission``, as a list."""
        return [self.required_permission] if self.required_permission else []

    def _check_permissions(self, request: HttpRequest, user: User, permissions: list[str]) -> bool:
        if self.check_all_permissions:
            return self._check_all_permissions(request, user, permissions)
        return self._check_any_permission(request, user, permissions)

    def _check_any_permission(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        return any_permission_granted_sync(
            user, permissions, _get_organization_id(request), request
        )

    def _check_all_permissions(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        org_id = _get_organization_id(request)
        return self._all_granted(find_missing_permission_sync(user, permissions, org_id, request))

    async def _check_permissions_async(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        org_id = _get_organization_id(request)
        if self.check_all_permissions:
            missing = await find_missing_permission_async(user, permissions, org_id, request)
            return self._all_granted(missing)
        return await any_permission_granted_async(user, permissions, org_id, request)

    def _all_granted(self, missing: str | None) -> bool:
        if missing is None:
            return True
        self._denied_permission = missing
        return False

    def handle_no_permission(self, _request: HttpRequest) -> HttpResponse:
        """The 403 answer to a user without the permissions."""
        listed = ", ".join(self.get_required_permissions())
        return refusal(403, "permission_denied", f"Permission required: {listed}")


class AllPermissionsRequiredMixin(PermissionRequiredMixin):
    """Mixin that requires every permission of ``required_permissions``."""

    required_permissions: list[str] = []
    check_all_permissions: bool = True

    def get_required_permissions(self) -> list[str]:
        """The permissions the view needs, every one of them: ``required_permissions``, else
        ``required_permission``."""
        if self.required_permissions:
            return list(self.required_permissions)
        return super().get_required_permissions()


def _refusal_for_role(
    view: KavexLoginRequiredMixin,
    request: HttpRequest,
    requirement: Any,
    test: Callable[[User], bool],
    label: Callable[[], str],
    handle: Callable[[HttpRequest], HttpResponse],
) -> HttpResponse | None:
    """The refusal of a role mixin: the login refusal, or the audited ``handle`` when the
    user fails ``test``; None when the requirement is absent or met."""
    user = get_kavex_user(request)
    if user is None:
        return view.handle_no_authentication(request)
    if not requirement or test(user):
        return None
    emit_permission_denied(user.id, label(), _get_organization_id(request))
    return handle(request)


class RoleRequiredMixin(KavexLoginRequiredMixin):
    """Mixin that requires the role named by ``required_role``."""

    required_role: str | None = None

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        return guarded_dispatch(self, RoleRequiredMixin, request, args, kwargs, self._role_refusal)

    def _role_refusal(self, request: HttpRequest) -> HttpResponse | None:
        role = self.get_required_role()
        return _refusal_for_role(
            self,
            request,
            role,
            lambda user: user.has_role(role or ""),
            lambda: f"role:{role}",
            self.handle_no_role,
        )

    def get_required_role(self) -> str | None:
        """The role the view needs."""
        return self.required_role

    def handle_no_role(self, _request: HttpRequest) -> HttpResponse:
        """The 403 answer to a user without the role."""
        return refusal(403, "permission_denied", f"Role '{self.get_required_role()}' required")


class AnyRoleRequiredMixin(KavexLoginRequiredMixin):
    """Mixin that requires one of the roles of ``required_roles``."""

    required_roles: list[str] = []

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        return guarded_dispatch(
            self, AnyRoleRequiredMixin, request, args, kwargs, self._any_role_refusal
        )

    def _any_role_refusal(self, request: HttpRequest) -> HttpResponse | None:
        roles = self.get_required_roles()
        return _refusal_for_role(
            self,
            request,
            roles,
            lambda user: any(user.has_role(role) for role in roles),
            lambda: f"role:any({'|'.join(roles)})",
            self.handle_no_role,
        )

    def get_required_roles(self) -> list[str]:
        """The roles of which the view needs one."""
        return list(self.required_roles)

    def handle_no_role(self, _request: HttpRequest) -> HttpResponse:
        """The 403 answer to a user with none of the roles."""
        return refusal(
            403, "permission_denied", f"One of roles {self.get_required_roles()!r} required"
        )


class StandardRoleRequiredMixin(KavexLoginRequiredMixin):
    """Mixin that requires the standard role ``required_standard_role``, higher roles counting
    while ``respect_role_hierarchy`` is true."""

    required_standard_role: StandardRole | None = None
    respect_role_hierarchy: bool = True

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        return guarded_dispatch(
            self, StandardRoleRequiredMixin, request, args, kwargs, self._standard_role_refusal
        )

    def _standard_role_refusal(self, request: HttpRequest) -> HttpResponse | None:
        role = self.get_required_standard_role()
        return _refusal_for_role(
            self,
            request,
            role,
            lambda user: user.has_standard_role(
                role,  # type: ignore[arg-type]
                respect_hierarchy=self.respect_role_hierarchy,
            ),
            lambda: f"role:{role.value}",  # type: ignore[union-attr]
            self.handle_no_standard_role,
        )

    def get_required_standard_role(self) -> StandardRole | None:
        """The standard role the view needs (a higher one admits too)."""
        return self.required_standard_role

    def handle_no_standard_role(self, _request: HttpRequest) -> HttpResponse:
        """The 403 answer to a user below the standard role."""
        role = self.get_required_standard_role()
        name = role.value if role is not None else "unknown"
        return refusal(403, "permission_denied", f"Standard role '{name}' required")


class OrgAdminRequiredMixin(StandardRoleRequiredMixin):
    """Mixin that requires an organisation administrator (or a platform administrator)."""

    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        return StandardRole.ORG_ADMIN


class OrgMemberRequiredMixin(StandardRoleRequiredMixin):
    """Mixin that requires an organisation member (or any role above)."""

    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        return StandardRole.ORG_MEMBER


class PlatformAdminRequiredMixin(StandardRoleRequiredMixin):
    """Mixin that requires a platform administrator."""

    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        return StandardRole.PLATFORM_ADMIN


class APIKeyRequiredMixin:
    """Mixin that requires API key authentication.

    A key that needs a proof of possession counts as no key, and a key of another
    organisation than the request's is refused.
    """

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        """Dispatch the request after checking API key."""
        return guarded_dispatch(
            self,
            APIKeyRequiredMixin,
            request,
            args,
            kwargs,
            self._api_key_refusal,
            credential=Credential.API_KEY,
        )

    def _api_key_refusal(self, request: HttpRequest) -> HttpResponse | None:
        identity = usable_api_key(request)
        if identity is None:
            return self.handle_no_api_key(request)
        denial = api_key_organization_denial(request, identity)
        return None if denial is None else refusal(403, "permission_denied", denial)

    def handle_no_api_key(self, _request: HttpRequest) -> HttpResponse:
        """Handle requests without API key.

        Override this method to customize the response.
        """
        return refusal(
            401,
            "authentication_required",
            "API key required",
            challenge(API_KEY_SCHEME, challenge_realm()),
        )


class APIKeyScopeRequiredMixin(APIKeyRequiredMixin):
    """Mixin that requires an API key whose scopes permit ``required_scope``."""

    required_scope: str | None = None

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        return guarded_dispatch(
            self,
            APIKeyScopeRequiredMixin,
            request,
            args,
            kwargs,
            self._scope_refusal,
            credential=Credential.API_KEY,
        )

    def _scope_refusal(self, request: HttpRequest) -> HttpResponse | None:
        refused = self._api_key_refusal(request)
        if refused is not None:
            return refused
        scope = self.get_required_scope()
        identity = usable_api_key(request)
        if scope and identity is not None and api_key_lacks_scope(identity, scope):
            return self.handle_no_scope(request)
        return None

    def get_required_scope(self) -> str | None:
        """The scope the request's API key needs."""
        return self.required_scope

    def handle_no_scope(self, _request: HttpRequest) -> HttpResponse:
        """The 403 answer to a key without the scope."""
        return refusal(
            403, "permission_denied", f"API key scope '{self.get_required_scope()}' required"
        )


class AgentScopeRequiredMixin:
    """CBV Mixin: require agent delegation scope."""

    agent_scope: str = ""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        """Check agent delegation scope before dispatching."""
        return guarded_dispatch(
            self,
            AgentScopeRequiredMixin,
            request,
            args,
            kwargs,
            self._agent_scope_refusal,
            credential=Credential.DELEGATION,
        )

    def _agent_scope_refusal(self, request: HttpRequest) -> HttpResponse | None:
        token = getattr(request, "kavex_delegation_token", None)
        if token is None:
            return refusal(401, "delegation_token_required", "Delegation token required")
        if is_permitted(token.chain.effective_scopes(), self.agent_scope):
            return None
        return refusal(403, "agent_permission_denied", f"Scope '{self.agent_scope}' required")


class DelegationChainRequiredMixin:
    """CBV Mixin: require a valid delegation chain."""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        """Check delegation chain before dispatching."""
        return guarded_dispatch(
            self,
            DelegationChainRequiredMixin,
            request,
            args,
            kwargs,
            self._chain_refusal,
            credential=Credential.DELEGATION,
        )

    @staticmethod
    def _chain_refusal(request: HttpRequest) -> HttpResponse | None:
        if getattr(request, "kavex_delegation_chain", None) is None:
            return refusal(401, "delegation_token_required", "Delegation chain required")
        return None
