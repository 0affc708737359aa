"""REST framework permissions over the Kavex identity of a request: the identity user's
permissions, roles and standard roles, and the scopes of the request's API key.

The identity is the one the authentication classes or the Django middleware put on the
request. A refusal sets the instance's ``message`` to what was missing and records a
permission-denied audit event. A class must be given something to check, by its factory, its
constructor or the view attribute it reads; one given nothing raises ``ConfigurationError``
rather than admit every caller. The classes compose with the framework's ``&``, ``|`` and
``~``.
"""

from __future__ import annotations

import logging
import types
from typing import TYPE_CHECKING, Any, NamedTuple

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.core.roles.standard import StandardRole
from kavex.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from kavex.django._guards import api_key_organization_denial
from kavex.django._permissions import check_permission_sync
from kavex.django._refusals import Credential, raise_recorded_refusal
from kavex.django.conf import get_iam_gateway
from kavex.django.drf._framework import rest_framework_module
from kavex.django.exceptions import convert_to_drf_exception

if TYPE_CHECKING:
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.user import User

__all__ = [
    "HasAPIKeyScope",
    "HasAllPermissions",
    "HasAnyAPIKeyScope",
    "HasAnyRole",
    "HasPermission",
    "HasRole",
    "HasStandardRole",
    "IsKavexAuthenticated",
    "IsOrgAdmin",
    "IsOrgMember",
    "IsPlatformAdmin",
]

logger = logging.getLogger(__name__)

_permissions = rest_framework_module("permissions")
_BasePermission: Any = _permissions.BasePermission


class _Refusal(NamedTuple):
    """What a refused caller is told, and the audit label of what was required."""

    message: str
    label: str


# Request look-ups


def _get_kavex_user(request: Any) -> User | None:
    """The identity user: the one a ``KavexUser`` request user wraps, else the request's
    ``kavex_user`` (set by the authentication class or the Django middleware)."""
    user = request.user
    try:
        return user.kavex_user
    except AttributeError:
        return getattr(request, "kavex_user", None)


def _get_organization_id(request: Any) -> str | None:
    return getattr(request, "kavex_organization_id", None)


def _get_api_key_identity(request: Any) -> ApiKeyIdentity | None:
    return getattr(request, "kavex_api_key_identity", None)


# What is required


def _name(value: Any, where: str) -> str:
    if not isinstance(value, str) or not value:
        raise ConfigurationError(f"{where} must be a non-empty string, got {value!r}.")
    return value


def _names(value: Any, where: str) -> list[str]:
    """A non-empty list of non-empty names; a bare string is refused, since it would be
    checked letter by letter."""
    if not isinstance(value, list | tuple) or not value:
        raise ConfigurationError(
            f"{where} must be a non-empty list of names, got {value!r}; set it on the view."
        )
    return [_name(entry, f"Each entry of {where}") for entry in value]


def _optional_name(value: Any, where: str) -> str | None:
    """A constructor value: None leaves the requirement to the view; anything else must be
    a name."""
    return None if value is None else _name(value, where)


def _standard_role(value: Any, where: str) -> StandardRole:
    try:
        return StandardRole(_name(value, where))
    except ValueError:
        members = ", ".join(role.value for role in StandardRole)
        raise ConfigurationError(
            f"{where} must be a StandardRole ({members}), got {value!r}."
        ) from None


def _required(configured: str | None, view: Any, attribute: str, owner: type, factory: str) -> str:
    """The constructor's value, else the name the view's ``attribute`` holds."""
    if configured:
        return configured
    return _name(_from_view(view, attribute, owner, factory), f"{type(view).__name__}.{attribute}")


def _required_names(view: Any, attribute: str, owner: type) -> list[str]:
    return _names(_from_view(view, attribute, owner), f"{type(view).__name__}.{attribute}")


def _from_view(view: Any, attribute: str, owner: type, factory: str | None = None) -> Any:
    """The view's requirement; a view without it leaves the class nothing to check."""
    value = getattr(view, attribute, None)
    if value is None:
        bind = f" or use {owner.__name__}.{factory}(...)" if factory else ""
        raise ConfigurationError(
            f"{owner.__name__} on {type(view).__name__} has nothing to check: "
            f"set {attribute} on the view{bind}."
        )
    return value


def _bound(cls: Any, factory: str, name: str, **values: Any) -> type:
    """A subclass of ``cls`` whose argument-free constructor passes ``values`` on; a new class
    on every call. Callers check the values first, so a bad one fails where the view's class
    is defined, not at its first request."""

    def __init__(self: Any) -> None:
        cls.__init__(self, **values)

    def body(namespace: dict[str, Any]) -> None:
        namespace.update(
            __init__=__init__,
            __module__=__name__,
            __qualname__=f"{factory}.<locals>.{name}",
        )

    return types.new_class(name, (cls,), exec_body=body)


# Checks


def _holds_permission(
    user: User, permission: str, organization_id: str | None, request: Any = None
) -> bool:
    """Whether the user holds the permission in the request's organisation, as the view
    guards decide it (``kavex.core.permission_grant``); a gateway that cannot be reached is
    answered 503, and any other failure to ask it is raised, never taken for a refusal."""
    try:
        return check_permission_sync(user, permission, organization_id, request)
    except ProviderUnavailableError as exc:
        raise convert_to_drf_exception(exc) from exc


def _permission_refusal(permission: str) -> _Refusal:
    return _Refusal(f"Permission '{permission}' required.", permission)


class _KavexPermission(_BasePermission):
    def _refuse(self, refusal: _Refusal, actor: str, organization_id: str | None) -> bool:
        self.message = refusal.message
        emit_permission_denied(actor, refusal.label, organization_id)
        return False


class _UserPermission(_KavexPermission):
    """A check of the identity user; a request without one is refused unaudited."""

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_kavex_user(request)
        if user is None:
            raise_recorded_refusal(request, Credential.USER)
            return False
        refusal = self._check(user, request, view)
        if refusal is None:
            return True
        return self._refuse(refusal, user.id, _get_organization_id(request))

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        raise NotImplementedError


class _APIKeyPermission(_KavexPermission):
    """A check of the request's API key identity; a request without one is refused
    unaudited, and a key of another organisation than the request's is refused as the view
    decorators refuse it."""

    def has_permission(self, request: Any, view: Any) -> bool:
        identity = _get_api_key_identity(request)
        if identity is None:
            raise_recorded_refusal(request, Credential.API_KEY)
            return False
        denial = api_key_organization_denial(request, identity)
        if denial is not None:
            self.message = denial  # audited by the shared rule
            return False
        refusal = self._check(identity, view)
        if refusal is None:
            return True
        return self._refuse(refusal, api_key_actor_id(identity), api_key_organization_id(identity))

    def _check(self, identity: ApiKeyIdentity, view: Any) -> _Refusal | None:
        raise NotImplementedError


class IsKavexAuthenticated(_BasePermission):
    """Admits a request that has a Kavex identity user."""

    message = "Kavex authentication required."

    def has_permission(self, request: Any, view: Any) -> bool:
        if _get_kavex_user(request) is not None:
            return True
        raise_recorded_refusal(request, Credential.USER)
        return False


class HasPermission(_UserPermission):
    """Permission class that requires a specific permission.

    Set ``required_permission`` on the view, or bind one::

        class ReportView(APIView):
            authentication_classes = [KavexAuthentication]
            permission_classes = [HasPermission.with_permission("reports:read")]
    """

    message = "Permission denied."

    def __init__(self, permission: str | None = None) -> None:
        self._permission = _optional_name(permission, "HasPermission's permission")

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        permission = _required(
            self._permission, view, "required_permission", HasPermission, "with_permission"
        )
        if _holds_permission(user, permission, _get_organization_id(request), request):
            return None
        return _permission_refusal(permission)

    @classmethod
    def with_permission(cls, permission: str) -> type:
        """Factory method to create permission class with specific permission.

        Args:
            permission: the permission to require.

        Returns:
            A new permission class configured with the permission.
        """
        return _bound(
            cls,
            "HasPermission.with_permission",
            "PermissionWithValue",
            permission=_name(permission, "The permission of with_permission()"),
        )


class HasAllPermissions(_UserPermission):
    """Permission class that requires every permission of the view's
    ``required_permissions``; the first one missing is named in the refusal."""

    message = "Missing required permissions."

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        permissions = _required_names(view, "required_permissions", HasAllPermissions)
        organization_id = _get_organization_id(request)
        get_iam_gateway()  # a project without a gateway hears of it at once
        for permission in permissions:
            if not _holds_permission(user, permission, organization_id, request):
                return _permission_refusal(permission)
        return None


class HasRole(_UserPermission):
    """Permission class that requires a specific role.

    Set ``required_role`` on the view (names compare exactly), or bind one::

        class ModerationView(APIView):
            authentication_classes = [KavexAuthentication]
            permission_classes = [HasRole.with_role("moderator")]
    """

    message = "Role required."

    def __init__(self, role: str | None = None) -> None:
        self._role = _optional_name(role, "HasRole's role")

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        role = _required(self._role, view, "required_role", HasRole, "with_role")
        if user.has_role(role):
            return None
        return _Refusal(f"Role '{role}' required.", f"role:{role}")

    @classmethod
    def with_role(cls, role: str) -> type:
        """Factory method to create permission class with specific role.

        Args:
            role: the role to require.

        Returns:
            A new permission class configured with the role.
        """
        return _bound(
            cls,
            "HasRole.with_role",
            "RoleWithValue",
            role=_name(role, "The role of with_role()"),
        )


class HasAnyRole(_UserPermission):
    """Permission class that requires any of the specified roles.

    Set ``required_roles`` on the view::

        class ModerationView(APIView):
            authentication_classes = [KavexAuthentication]
            permission_classes = [HasAnyRole]
            required_roles = ["admin", "moderator"]
    """

    message = "One of the required roles is needed."

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        roles = _required_names(view, "required_roles", HasAnyRole)
        if any(user.has_role(role) for role in roles):
            return None
        return _Refusal(f"One of roles {roles} required.", f"role:any({'|'.join(roles)})")


class HasStandardRole(_UserPermission):
    """Permission class that requires a standard role (cross-provider compatible).

    Set ``required_standard_role`` (a ``StandardRole``) on the view, and
    ``respect_role_hierarchy`` to decide whether a higher role serves::

        class MembersView(APIView):
            authentication_classes = [KavexAuthentication]
            permission_classes = [HasStandardRole]
            required_standard_role = StandardRole.ORG_MEMBER
    """

    message = "Standard role required."

    def __init__(self, role: StandardRole | None = None, respect_hierarchy: bool = True) -> None:
        self._role = None if role is None else _standard_role(role, "HasStandardRole's role")
        self._respect_hierarchy = respect_hierarchy

    def _check(self, user: User, request: Any, view: Any) -> _Refusal | None:
        role = self._role or _standard_role(
            _from_view(view, "required_standard_role", HasStandardRole, "with_role"),
            f"{type(view).__name__}.required_standard_role",
        )
        # The view decides the hierarchy wherever it says, even for a fixed-role class.
        hierarchy = getattr(view, "respect_role_hierarchy", self._respect_hierarchy)
        if user.has_standard_role(role, respect_hierarchy=hierarchy):
            return None
        return _Refusal(f"Standard role '{role.value}' required.", f"role:{role.value}")

    @classmethod
    def with_role(cls, role: StandardRole, respect_hierarchy: bool = True) -> type:
        """Factory method to create permission class with specific standard role.

        Args:
            role: the standard role to require.
            respect_hierarchy: whether a higher standard role serves, unless the view says.

        Returns:
            A new permission class configured with the role.
        """
        return _bound(
            cls,
            "HasStandardRole.with_role",
            "StandardRoleWithValue",
            role=_standard_role(role, "The role of with_role()"),
            respect_hierarchy=respect_hierarchy,
        )


class IsOrgAdmin(HasStandardRole):
    """Convenience permission: require ORG_ADMIN or PLATFORM_ADMIN."""

    message = "Organization admin role required."

    def __init__(self) -> None:
        super().__init__(role=StandardRole.ORG_ADMIN, respect_hierarchy=True)


class IsOrgMember(HasStandardRole):
    """Convenience permission: require ORG_MEMBER or above."""

    message = "Organization member role required."

    def __init__(self) -> None:
        super().__init__(role=StandardRole.ORG_MEMBER, respect_hierarchy=True)


class IsPlatformAdmin(HasStandardRole):
    """Convenience permission: require PLATFORM_ADMIN role."""

    message = "Platform admin role required."

    def __init__(self) -> None:
        super().__init__(role=StandardRole.PLATFORM_ADMIN, respect_hierarchy=False)


class HasAPIKeyScope(_APIKeyPermission):
    """Permission class that requires a specific API key scope.

    Set ``required_scope`` on the view (the key's wildcards apply), or bind one::

        class KeysView(APIView):
            authentication_classes = [KavexAPIKeyAuthentication]
            permission_classes = [HasAPIKeyScope.with_scope("keys:create")]
    """

    message = "API key scope required."

    def __init__(self, scope: str | None = None) -> None:
        self._scope = _optional_name(scope, "HasAPIKeyScope's scope")

    def _check(self, identity: ApiKeyIdentity, view: Any) -> _Refusal | None:
        scope = _required(self._scope, view, "required_scope", HasAPIKeyScope, "with_scope")
        if identity.has_scope(scope):
            return None
        return _Refusal(f"API key scope '{scope}' required.", f"scope:{scope}")

    @classmethod
    def with_scope(cls, scope: str) -> type:
        """Factory method to create permission class with specific scope.

        Args:
            scope: the API key scope to require.

        Returns:
            A new permission class configured with the scope.
        """
        return _bound(
            cls,
            "HasAPIKeyScope.with_scope",
            "ScopeWithValue",
            scope=_name(scope, "The scope of with_scope()"),
        )


class HasAnyAPIKeyScope(_APIKeyPermission):
    """Permission class that requires any of the specified API key scopes.

    Set ``required_scopes`` on the view::

        class ReportsView(APIView):
            authentication_classes = [KavexAPIKeyAuthentication]
            permission_classes = [HasAnyAPIKeyScope]
            required_scopes = ["reports:read", "reports:*"]
    """

    message = "One of the required API key scopes is needed."

    def _check(self, identity: ApiKeyIdentity, view: Any) -> _Refusal | None:
        scopes = _required_names(view, "required_scopes", HasAnyAPIKeyScope)
        if identity.has_any_scope(scopes):
            return None
        return _Refusal(
            f"One of API key scopes {scopes} required.", f"scope:any({'|'.join(scopes)})"
        )
