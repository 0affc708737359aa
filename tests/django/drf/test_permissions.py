from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import pytest
from rest_framework.permissions import IsAuthenticated
from rest_framework.test import APIRequestFactory

from kavex.core.exceptions import ConfigurationError
from kavex.core.roles.standard import StandardRole
from kavex.core.types.user import User
from kavex.django.conf import set_iam_gateway
from kavex.django.drf.authentication import ApiKeyIdentityUser, KavexUser
from kavex.django.drf.permissions import (
    HasAllPermissions,
    HasAnyAPIKeyScope,
    HasAnyRole,
    HasAPIKeyScope,
    HasPermission,
    HasRole,
    HasStandardRole,
    IsKavexAuthenticated,
    IsOrgAdmin,
    IsOrgMember,
    IsPlatformAdmin,
)
from tests.django.conftest import MemoryStack
from tests.django.drf.callers import call, delegated, guarded, keyed, signed_in, store_role

# Each check with what a caller must hold to pass it; a user or key holding nothing fails it.
USER_CHECKS = [
    pytest.param(IsKavexAuthenticated, {}, {}, id="kavex-authenticated"),
    pytest.param(
        HasPermission,
        {"required_permission": "reports:read"},
        {"permissions": ["reports:read"]},
        id="permission-on-the-record",
    ),
    pytest.param(
        HasPermission.with_permission("reports:read"),
        {"required_permission": "reports:write"},
        {"store_roles": ["auditor"]},
        id="bound-permission-granted-by-the-store",
    ),
    pytest.param(
        HasAllPermissions,
        {"required_permissions": ["reports:read", "reports:export"]},
        {"permissions": ["reports:read"], "store_roles": ["exporter"]},
        id="all-permissions",
    ),
    pytest.param(HasRole, {"required_role": "editor"}, {"roles": ["editor"]}, id="role"),
    pytest.param(
        HasRole.with_role("editor"),
        {"required_role": "moderator"},
        {"roles": ["editor"]},
        id="bound-role",
    ),
    pytest.param(
        HasAnyRole,
        {"required_roles": ["editor", "moderator"]},
        {"roles": ["moderator"]},
        id="any-role",
    ),
    pytest.param(
        HasStandardRole,
        {"required_standard_role": StandardRole.ORG_MEMBER},
        {"roles": ["org_admin"]},
        id="standard-role-through-the-hierarchy",
    ),
    pytest.param(
        HasStandardRole.with_role(StandardRole.ORG_ADMIN),
        {},
        {"roles": ["org_admin"]},
        id="bound-standard-role",
    ),
    pytest.param(IsOrgAdmin, {}, {"roles": ["platform_admin"]}, id="org-admin"),
    pytest.param(IsOrgMember, {}, {"roles": ["org_member"]}, id="org-member"),
    pytest.param(IsPlatformAdmin, {}, {"roles": ["platform_admin"]}, id="platform-admin"),
]

KEY_CHECKS = [
    pytest.param(HasAPIKeyScope, {"required_scope": "reports:read"}, ["reports:*"], id="scope"),
    pytest.param(
        HasAPIKeyScope.with_scope("reports:read"),
        {"required_scope": "reports:write"},
        ["reports:read"],
        id="bound-scope",
    ),
    pytest.param(
        HasAnyAPIKeyScope,
        {"required_scopes": ["reports:read", "reports:write"]},
        ["reports:write"],
        id="any-scope",
    ),
]


@pytest.fixture
def roles_granting(memory: MemoryStack) -> MemoryStack:
    store_role(memory, "auditor", "reports:read")
    store_role(memory, "exporter", "reports:export")
    return memory


def meta_of(
    memory: MemoryStack, caller: str, user_grants: dict[str, Any], scopes: list[str]
) -> Any:
    if caller == "anonymous":
        return {}
    if caller == "holding user":
        return signed_in(memory, **user_grants)[1]
    if caller == "bare user":
        return signed_in(memory)[1]
    if caller == "holding key":
        return keyed(memory, scopes)[1]
    if caller == "bare key":
        return keyed(memory, [])[1]
    return delegated(memory, ["*"])


@pytest.mark.parametrize("check, attributes, grants", USER_CHECKS)
@pytest.mark.parametrize(
    "caller, status",
    [
        ("anonymous", 401),
        ("holding user", 200),
        ("bare user", 403),
        ("holding key", 403),
        ("agent", 403),
    ],
)
def test_user_checks_admit_only_users_that_hold_the_requirement(
    roles_granting: MemoryStack,
    check: Any,
    attributes: dict[str, Any],
    grants: dict[str, Any],
    caller: str,
    status: int,
) -> None:
    if check is IsKavexAuthenticated and caller == "bare user":
        status = 200
    response = call(guarded(check, **attributes), meta_of(roles_granting, caller, grants, ["*"]))
    assert response.status_code == status, response.data


@pytest.mark.parametrize("check, attributes, scopes", KEY_CHECKS)
@pytest.mark.parametrize(
    "caller, status",
    [
        ("anonymous", 401),
        ("holding key", 200),
        ("bare key", 403),
        ("holding user", 403),
        ("agent", 403),
    ],
)
def test_scope_checks_admit_only_keys_that_hold_the_scope(
    memory: MemoryStack,
    check: Any,
    attributes: dict[str, Any],
    scopes: list[str],
    caller: str,
    status: int,
) -> None:
    meta = meta_of(memory, caller, {"permissions": ["*"], "roles": ["platform_admin"]}, scopes)
    response = call(guarded(check, **attributes), meta)
    assert response.status_code == status, response.data


def test_an_unauthenticated_caller_is_challenged_and_not_audited(memory: MemoryStack) -> None:
    response = call(guarded(HasRole, required_role="editor"))
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert memory.denials() == []


# Refusals: the message names what was missing, and the denial is audited


@pytest.mark.parametrize(
    "check, attributes, roles, message, label",
    [
        (
            HasPermission,
            {"required_permission": "reports:write"},
            [],
            "Permission 'reports:write' required.",
            "reports:write",
        ),
        (
            HasAllPermissions,
            {"required_permissions": ["reports:read", "reports:export", "reports:purge"]},
            [],
            "Permission 'reports:export' required.",
            "reports:export",
        ),
        (HasRole, {"required_role": "admin"}, ["Admin"], "Role 'admin' required.", "role:admin"),
        (
            HasAnyRole,
            {"required_roles": ["admin", "moderator"]},
            ["editor"],
            "One of roles ['admin', 'moderator'] required.",
            "role:any(admin|moderator)",
        ),
        (
            HasStandardRole,
            {"required_standard_role": StandardRole.ORG_ADMIN},
            ["org_member"],
            "Standard role 'org_admin' required.",
            "role:org_admin",
        ),
        (IsOrgAdmin, {}, ["org_member"], "Standard role 'org_admin' required.", "role:org_admin"),
        (
            IsPlatformAdmin,
            {},
            ["org_admin"],
            "Standard role 'platform_admin' required.",
            "role:platform_admin",
        ),
        # Without the hierarchy a platform administrator is no organisation administrator.
        (
            IsOrgAdmin,
            {"respect_role_hierarchy": False},
            ["platform_admin"],
            "Standard role 'org_admin' required.",
            "role:org_admin",
        ),
    ],
)
def test_a_refused_user_is_told_what_is_missing_and_audited(
    memory: MemoryStack,
    check: Any,
    attributes: dict[str, Any],
    roles: list[str],
    message: str,
    label: str,
) -> None:
    user, meta = signed_in(memory, roles=roles, permissions=["reports:read"])
    response = call(guarded(check, **attributes), meta)
    assert (response.status_code, response.data["detail"]) == (403, message)
    assert memory.denials() == [(user.id, label, "org-1")]


@pytest.mark.parametrize(
    "check, attributes, message, label",
    [
        (
            HasAPIKeyScope,
            {"required_scope": "write"},
            "API key scope 'write' required.",
            "scope:write",
        ),
        (
            HasAnyAPIKeyScope,
            {"required_scopes": ["read", "write"]},
            "One of API key scopes ['read', 'write'] required.",
            "scope:any(read|write)",
        ),
    ],
)
@pytest.mark.parametrize("owner", [None, "user-9"])
def test_a_refused_key_is_told_what_is_missing_and_audited_as_its_owner_or_itself(
    memory: MemoryStack,
    check: Any,
    attributes: dict[str, Any],
    message: str,
    label: str,
    owner: str | None,
) -> None:
    from kavex.core.types.api_key import ApiKeyTier

    options: dict[str, Any] = {"tier": ApiKeyTier.PERSONAL, "user_id": owner} if owner else {}
    key_id, meta = keyed(memory, ["admin"], **options)
    response = call(guarded(check, **attributes), meta)
    assert (response.status_code, response.data["detail"]) == (403, message)
    assert memory.denials() == [(owner or f"api_key:{key_id}", label, "org-1")]


def test_the_class_message_stays_for_a_request_without_the_identity() -> None:
    request = SimpleNamespace(user=SimpleNamespace())
    for check in (HasPermission(), HasAnyRole(), IsPlatformAdmin(), HasAPIKeyScope()):
        assert check.has_permission(request, SimpleNamespace()) is False
        assert check.message == type(check).message


# Where the identity user comes from


def a_user(**fields: Any) -> User:
    return User(id="user-1", organization_id="org-1", **fields)


@pytest.mark.parametrize(
    "request_user, attribute, admitted",
    [
        pytest.param(KavexUser(None), a_user(), False, id="the-wrapper-wins-even-when-empty"),  # type: ignore[arg-type]
        pytest.param(
            KavexUser(a_user(roles=["editor"])), a_user(), True, id="the-wrapped-user-wins"
        ),
        pytest.param(SimpleNamespace(), a_user(roles=["editor"]), True, id="the-middleware-user"),
        pytest.param(SimpleNamespace(), None, False, id="no-user-anywhere"),
    ],
)
def test_the_identity_user_is_the_wrapped_one_else_the_requests(
    request_user: Any, attribute: User | None, admitted: bool
) -> None:
    request = SimpleNamespace(user=request_user, kavex_user=attribute)
    view = SimpleNamespace(required_role="editor")
    assert HasRole().has_permission(request, view) is admitted


def test_an_api_key_request_user_is_no_identity_user() -> None:
    from kavex.core.types.api_key import ApiKeyIdentity

    identity = ApiKeyIdentity(api_key_id="k-1", name="key", scopes=["*"])
    request = SimpleNamespace(user=ApiKeyIdentityUser(identity), kavex_api_key_identity=identity)
    assert IsKavexAuthenticated().has_permission(request, None) is False
    assert HasAPIKeyScope("x:y").has_permission(request, None) is True


def test_the_django_middlewares_identity_serves_a_view_without_authentication_classes(
    roles_granting: MemoryStack,
) -> None:
    user, _ = signed_in(roles_granting, store_roles=["auditor"])
    request = APIRequestFactory().get("/guarded/")
    request.kavex_user = user
    request.kavex_organization_id = "org-1"
    view = guarded(HasPermission, authentication=[], required_permission="reports:read")
    assert view(request).status_code == 200


# Asking the gateway


def test_without_an_organisation_only_the_record_counts(roles_granting: MemoryStack) -> None:
    user, _ = signed_in(roles_granting, store_roles=["auditor"])
    request = SimpleNamespace(user=KavexUser(user))
    check = HasPermission("reports:read")
    assert check.has_permission(request, None) is False
    assert roles_granting.denials() == [(user.id, "reports:read", None)]


class FailingGateway:
    def __init__(self) -> None:
        self.asked: list[str] = []

    async def check_permission(self, user_id: str, permission: str, organization_id: str) -> Any:
        self.asked.append(permission)
        raise RuntimeError("the user store is down")


def test_a_failing_gateway_is_an_error_not_a_refusal() -> None:
    gateway = FailingGateway()
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    request = SimpleNamespace(user=KavexUser(a_user()), kavex_organization_id="org-1")
    view = SimpleNamespace(required_permissions=["reports:read", "reports:export"])
    with pytest.raises(RuntimeError, match="the user store is down"):
        HasAllPermissions().has_permission(request, view)
    assert gateway.asked == ["reports:read"]


def test_a_user_holding_every_permission_costs_no_gateway_question() -> None:
    gateway = FailingGateway()
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    request = SimpleNamespace(user=KavexUser(a_user(permissions=["a:b", "c:d"])))
    assert HasAllPermissions().has_permission(
        request, SimpleNamespace(required_permissions=["a:b", "c:d"])
    )
    assert HasPermission("a:b").has_permission(request, None)
    assert gateway.asked == []


def test_all_permissions_needs_a_registered_gateway() -> None:
    request = SimpleNamespace(user=KavexUser(a_user(permissions=["a:b"])))
    with pytest.raises(ConfigurationError, match="IAMGateway not configured"):
        HasAllPermissions().has_permission(request, SimpleNamespace(required_permissions=["a:b"]))


# Roles


@pytest.mark.parametrize(
    "check, view, roles, admitted",
    [
        (HasRole("admin"), {}, ["Admin"], False),
        (
            HasStandardRole(StandardRole.ORG_MEMBER, respect_hierarchy=False),
            {},
            ["org_admin"],
            False,
        ),
        (
            HasStandardRole(StandardRole.ORG_MEMBER, respect_hierarchy=False),
            {"respect_role_hierarchy": True},
            ["org_admin"],
            True,
        ),
        (
            HasStandardRole.with_role(StandardRole.ORG_ADMIN, respect_hierarchy=False)(),
            {"respect_role_hierarchy": True},
            ["platform_admin"],
            True,
        ),
        (HasStandardRole("org_member"), {}, ["org_admin"], True),  # type: ignore[arg-type]
        (HasStandardRole(), {"required_standard_role": "org_admin"}, ["org_admin"], True),
        (
            IsOrgMember(),
            {"required_standard_role": StandardRole.PLATFORM_ADMIN},
            ["org_member"],
            True,
        ),
        (IsPlatformAdmin(), {}, ["org_admin"], False),
    ],
)
def test_role_checks(check: Any, view: dict[str, Any], roles: list[str], admitted: bool) -> None:
    request = SimpleNamespace(user=KavexUser(a_user(roles=roles)))
    assert check.has_permission(request, SimpleNamespace(**view)) is admitted


def test_the_platform_admin_flag_passes_the_hierarchy_only() -> None:
    request = SimpleNamespace(user=KavexUser(a_user(metadata={"is_platform_admin": True})))
    assert IsOrgAdmin().has_permission(request, SimpleNamespace())
    assert IsPlatformAdmin().has_permission(request, SimpleNamespace())
    assert not IsOrgAdmin().has_permission(request, SimpleNamespace(respect_role_hierarchy=False))


# Nothing to check is a configuration error, never an open door


@pytest.mark.parametrize(
    "check, view, problem",
    [
        (
            HasPermission(),
            {},
            "set required_permission on the view or use HasPermission.with_permission",
        ),
        (HasPermission(), {"required_permission": ""}, "must be a non-empty string"),
        (HasAllPermissions(), {}, "set required_permissions on the view"),
        (HasAllPermissions(), {"required_permissions": []}, "must be a non-empty list"),
        (HasAllPermissions(), {"required_permissions": "reports:read"}, "must be a non-empty list"),
        (HasRole(), {}, "HasRole on SimpleNamespace has nothing to check"),
        (HasAnyRole(), {"required_roles": "admin"}, "must be a non-empty list"),
        (HasAnyRole(), {"required_roles": ["admin", 7]}, "Each entry of"),
        (HasStandardRole(), {}, "set required_standard_role on the view"),
        (HasStandardRole(), {"required_standard_role": "boss"}, "must be a StandardRole"),
        (HasAPIKeyScope(), {}, "use HasAPIKeyScope.with_scope"),
        (HasAnyAPIKeyScope(), {"required_scopes": []}, "must be a non-empty list"),
    ],
)
def test_a_check_with_nothing_to_check_is_a_configuration_error(
    check: Any, view: dict[str, Any], problem: str
) -> None:
    from kavex.core.types.api_key import ApiKeyIdentity

    request = SimpleNamespace(
        user=KavexUser(a_user(roles=["org_admin"], permissions=["*"])),
        kavex_api_key_identity=ApiKeyIdentity(api_key_id="k-1", name="key", scopes=["*"]),
    )
    with pytest.raises(ConfigurationError, match=problem):
        check.has_permission(request, SimpleNamespace(**view))


@pytest.mark.parametrize(
    "build",
    [
        lambda: HasPermission(""),
        lambda: HasRole(""),
        lambda: HasAPIKeyScope(""),
        lambda: HasStandardRole("boss"),  # type: ignore[arg-type]
        lambda: HasPermission.with_permission(""),
        lambda: HasRole.with_role(None),  # type: ignore[arg-type]
        lambda: HasStandardRole.with_role("boss"),  # type: ignore[arg-type]
        lambda: HasAPIKeyScope.with_scope(""),
    ],
)
def test_an_empty_value_is_refused_where_it_is_given(build: Any) -> None:
    with pytest.raises(ConfigurationError):
        build()


def test_an_unconfigured_view_answers_a_server_error_not_a_pass(memory: MemoryStack) -> None:
    _, meta = signed_in(memory)
    with pytest.raises(ConfigurationError):
        call(guarded(HasPermission), meta)


# Factories


def test_factories_make_a_new_subclass_per_call() -> None:
    first, second = HasRole.with_role("admin"), HasRole.with_role("admin")
    assert first is not second
    assert issubclass(first, HasRole)
    assert (first.__name__, first.__qualname__, first.__module__) == (
        "RoleWithValue",
        "HasRole.with_role.<locals>.RoleWithValue",
        "kavex.django.drf.permissions",
    )
    assert first()._role == "admin"
    bound = HasStandardRole.with_role(StandardRole.ORG_ADMIN, respect_hierarchy=False)()
    assert (bound._role, bound._respect_hierarchy) == (StandardRole.ORG_ADMIN, False)
    assert HasAPIKeyScope.with_scope("write")()._scope == "write"
    assert HasPermission.with_permission("a:b").__qualname__.endswith("PermissionWithValue")
    with pytest.raises(TypeError):
        first("other")


def test_a_fixed_role_class_takes_no_bound_role() -> None:
    with pytest.raises(TypeError):
        IsOrgAdmin.with_role(StandardRole.ORG_MEMBER)()


# Composition with the framework's operators and an application's own classes


@pytest.mark.parametrize(
    "caller, status",
    [("editor", 200), ("reading key", 200), ("bare user", 403), ("bare key", 403)],
)
def test_classes_compose_with_or_and_not(memory: MemoryStack, caller: str, status: int) -> None:
    either = HasRole.with_role("editor") | HasAPIKeyScope.with_scope("reports:read")
    meta = {
        "editor": lambda: signed_in(memory, roles=["editor"])[1],
        "reading key": lambda: keyed(memory, ["reports:read"])[1],
        "bare user": lambda: signed_in(memory)[1],
        "bare key": lambda: keyed(memory, [])[1],
    }[caller]()
    assert call(guarded(either), meta).status_code == status


def test_classes_compose_with_and_and_the_applications_own(memory: MemoryStack) -> None:
    _, editor = signed_in(memory, roles=["editor"])
    _, key = keyed(memory, ["reports:read"])
    both = IsAuthenticated & HasRole.with_role("editor")
    assert call(guarded(both), editor).status_code == 200
    assert call(guarded(both), key).status_code == 403
    only_keys = ~IsKavexAuthenticated & HasAPIKeyScope.with_scope("reports:read")
    assert call(guarded(only_keys), key).status_code == 200
    assert call(guarded(only_keys), editor).status_code == 403
