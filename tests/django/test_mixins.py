from __future__ import annotations

import json
from typing import Any

import pytest
from django.http import HttpResponse, JsonResponse
from django.views import View

from kavex.core.exceptions import ConfigurationError
from kavex.core.roles.standard import StandardRole
from kavex.core.types.result import Result
from kavex.django.mixins import (
    AgentScopeRequiredMixin,
    AllPermissionsRequiredMixin,
    AnyRoleRequiredMixin,
    APIKeyRequiredMixin,
    APIKeyScopeRequiredMixin,
    DelegationChainRequiredMixin,
    KavexLoginRequiredMixin,
    OrgAdminRequiredMixin,
    OrgMemberRequiredMixin,
    PermissionRequiredMixin,
    PlatformAdminRequiredMixin,
    RoleRequiredMixin,
    StandardRoleRequiredMixin,
)
from tests.django.conftest import MemoryStack, delegation_token
from tests.django.guarded import (
    KINDS,
    UNSET,
    a_key,
    a_request,
    a_user,
    answer,
    assert_passed,
    assert_refused,
    body,
    no_usable_key_cases,
)


def view(kind: str, *mixins: type, **attributes: Any) -> Any:
    """The callable of a class-based view behind ``mixins``, with a GET handler of ``kind``."""

    def get(self: Any, request: Any, *args: Any, **kwargs: Any) -> HttpResponse:
        return HttpResponse(json.dumps([list(args), kwargs]))

    async def aget(self: Any, request: Any, *args: Any, **kwargs: Any) -> HttpResponse:
        return HttpResponse(json.dumps([list(args), kwargs]))

    handler = get if kind == "sync" else aget
    return type("GuardedView", (*mixins, View), {**attributes, "get": handler}).as_view()


USER_MIXINS: list[tuple[type, dict[str, Any]]] = [
    (KavexLoginRequiredMixin, {}),
    (PermissionRequiredMixin, {"required_permission": "a"}),
    (AllPermissionsRequiredMixin, {"required_permissions": ["a"]}),
    (RoleRequiredMixin, {"required_role": "admin"}),
    (AnyRoleRequiredMixin, {"required_roles": ["admin"]}),
    (StandardRoleRequiredMixin, {"required_standard_role": StandardRole.ORG_MEMBER}),
    (OrgAdminRequiredMixin, {}),
    (OrgMemberRequiredMixin, {}),
    (PlatformAdminRequiredMixin, {}),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("mixin", "attributes"), USER_MIXINS)
@pytest.mark.parametrize("user", [UNSET, None])
def test_without_a_user_every_user_mixin_answers_401(
    memory: MemoryStack, kind: str, mixin: type, attributes: dict[str, Any], user: Any
) -> None:
    response = answer(view(kind, mixin, **attributes), a_request(user=user))
    assert_refused(response, 401, "authentication_required", "Authentication required")
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert memory.denials() == []


CASES = [
    (KavexLoginRequiredMixin, {}, {}, None),
    (PermissionRequiredMixin, {}, {}, None),
    (PermissionRequiredMixin, {"required_permission": "a"}, {"permissions": ["a"]}, None),
    (
        PermissionRequiredMixin,
        {"required_permission": "users:read"},
        {},
        ("Permission required: users:read", "users:read"),
    ),
    (
        PermissionRequiredMixin,
        {"required_permission": "a", "check_all_permissions": True},
        {},
        ("Permission required: a", "a"),
    ),
    (
        AllPermissionsRequiredMixin,
        {"required_permissions": ["users:read", "users:write"]},
        {"permissions": ["users:read"]},
        ("Permission required: users:read, users:write", "users:write"),
    ),
    (
        AllPermissionsRequiredMixin,
        {"required_permissions": ["a", "b", "c"]},
        {"permissions": ["c"]},
        ("Permission required: a, b, c", "a"),
    ),
    (AllPermissionsRequiredMixin, {}, {}, None),
    (
        AllPermissionsRequiredMixin,
        {"required_permission": "x"},
        {},
        ("Permission required: x", "x"),
    ),
    (RoleRequiredMixin, {}, {}, None),
    (RoleRequiredMixin, {"required_role": "admin"}, {"roles": ["admin"]}, None),
    (
        RoleRequiredMixin,
        {"required_role": "admin"},
        {"roles": ["Admin"]},
        ("Role 'admin' required", "role:admin"),
    ),
    (AnyRoleRequiredMixin, {}, {}, None),
    (
        AnyRoleRequiredMixin,
        {"required_roles": ["admin", "moderator"]},
        {"roles": ["moderator"]},
        None,
    ),
    (
        AnyRoleRequiredMixin,
        {"required_roles": ["admin", "moderator"]},
        {},
        ("One of roles ['admin', 'moderator'] required", "role:any(admin|moderator)"),
    ),
    (
        AnyRoleRequiredMixin,
        {"required_roles": ["admin"]},
        {},
        ("One of roles ['admin'] required", "role:any(admin)"),
    ),
    (StandardRoleRequiredMixin, {}, {}, None),
    (OrgMemberRequiredMixin, {}, {"roles": ["org_admin"]}, None),
    (
        OrgAdminRequiredMixin,
        {},
        {"roles": ["org_member"]},
        ("Standard role 'org_admin' required", "role:org_admin"),
    ),
    (
        StandardRoleRequiredMixin,
        {"required_standard_role": StandardRole.ORG_MEMBER, "respect_role_hierarchy": False},
        {"roles": ["org_admin"]},
        ("Standard role 'org_member' required", "role:org_member"),
    ),
    (
        OrgAdminRequiredMixin,
        {"respect_role_hierarchy": False},
        {"roles": ["org_admin"]},
        None,
    ),
    (PlatformAdminRequiredMixin, {}, {"metadata": {"is_platform_admin": True}}, None),
    (
        PlatformAdminRequiredMixin,
        {},
        {"roles": ["org_admin"]},
        ("Standard role 'platform_admin' required", "role:platform_admin"),
    ),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("mixin", "attributes", "fields", "refused"), CASES)
@pytest.mark.parametrize("org", [None, "org-9"])
def test_user_mixins_pass_or_refuse_with_an_audited_403(
    memory: MemoryStack,
    kind: str,
    mixin: type,
    attributes: dict[str, Any],
    fields: dict[str, Any],
    refused: tuple[str, str] | None,
    org: str | None,
) -> None:
    request = a_request(user=a_user(**fields), organization_id=org)
    response = answer(view(kind, mixin, **attributes), request, 3, slug="s")
    if refused is None:
        assert_passed(response)
        assert body(response) == [[3], {"slug": "s"}]
        assert memory.denials() == []
    else:
        message, label = refused
        assert_refused(response, 403, "permission_denied", message)
        assert memory.denials() == [("user-1", label, org)]


@pytest.fixture
def asked(memory: MemoryStack, monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The permissions the gateway is asked for; it grants "granted:perm" only."""
    calls: list[str] = []

    async def check_permission(user_id: str, permission: str, org: str) -> Result[bool]:
        calls.append(permission)
        return Result.ok(permission == "granted:perm")

    monkeypatch.setattr(memory.gateway, "check_permission", check_permission)
    return calls


class AnyOfMixin(PermissionRequiredMixin):
    def get_required_permissions(self) -> list[str]:
        return ["a", "b"]


@pytest.mark.parametrize("kind", KINDS)
def test_the_any_of_mode_asks_each_permission_in_turn(
    memory: MemoryStack, asked: list[str], kind: str
) -> None:
    held = a_request(user=a_user(permissions=["b"]), organization_id="org-1")
    assert_passed(answer(view(kind, AnyOfMixin), held))
    assert asked == ["a"]
    refused = answer(view(kind, AnyOfMixin), a_request(user=a_user(), organization_id="org-1"))
    assert_refused(refused, 403, "permission_denied", "Permission required: a, b")
    assert asked == ["a", "a", "b"]
    assert memory.denials() == [("user-1", "any(a|b)", "org-1")]


@pytest.mark.parametrize("kind", KINDS)
def test_the_gateway_grants_what_the_users_list_lacks(asked: list[str], kind: str) -> None:
    guarded = view(kind, AllPermissionsRequiredMixin, required_permissions=["own", "granted:perm"])
    request = a_request(user=a_user(permissions=["own"]), organization_id="org-1")
    assert_passed(answer(guarded, request))
    assert asked == ["granted:perm"]


@pytest.mark.parametrize("kind", KINDS)
def test_without_a_gateway_a_permission_mixin_past_the_users_list_is_an_error(kind: str) -> None:
    guarded = view(kind, PermissionRequiredMixin, required_permission="granted:perm")
    request = a_request(user=a_user(permissions=["own"]), organization_id="org-1")
    with pytest.raises(ConfigurationError, match="IAMGateway not configured"):
        answer(guarded, request)
    own = view(kind, PermissionRequiredMixin, required_permission="own")
    assert_passed(answer(own, request))


class CustomAnswers(RoleRequiredMixin, PermissionRequiredMixin, APIKeyScopeRequiredMixin):
    required_role = "admin"
    required_permission = "a"
    required_scope = "x:y"

    def handle_no_authentication(self, _request: Any) -> HttpResponse:
        return JsonResponse({"custom": "login"}, status=401)

    def handle_no_role(self, _request: Any) -> HttpResponse:
        return JsonResponse({"custom": "role"}, status=403)

    def handle_no_permission(self, _request: Any) -> HttpResponse:
        return JsonResponse({"custom": "permission"}, status=403)

    def handle_no_api_key(self, _request: Any) -> HttpResponse:
        return JsonResponse({"custom": "key"}, status=401)

    def handle_no_scope(self, _request: Any) -> HttpResponse:
        return JsonResponse({"custom": "scope"}, status=403)


@pytest.mark.parametrize(
    ("attributes", "answered", "denials"),
    [
        ({}, "login", []),
        ({"user": a_user()}, "role", [("user-1", "role:admin", None)]),
        ({"user": a_user(roles=["admin"])}, "permission", [("user-1", "a", None)]),
        ({"user": a_user(roles=["admin"], permissions=["a"])}, "key", []),
        (
            {"user": a_user(roles=["admin"], permissions=["a"]), "api_key_identity": a_key([])},
            "scope",
            [("api_key:k-1", "scope:x:y", "org-1")],
        ),
    ],
)
def test_guards_run_in_order_and_overridden_answers_are_still_audited(
    memory: MemoryStack, attributes: dict[str, Any], answered: str, denials: list[Any]
) -> None:
    response = answer(view("sync", CustomAnswers), a_request(**attributes))
    assert body(response) == {"custom": answered}
    assert memory.denials() == denials
    everything = a_request(
        user=a_user(roles=["admin"], permissions=["a"]), api_key_identity=a_key(["x:y"])
    )
    assert_passed(answer(view("sync", CustomAnswers), everything))


# API keys


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mixin", [APIKeyRequiredMixin, APIKeyScopeRequiredMixin])
@no_usable_key_cases()
def test_without_a_usable_key_the_api_key_mixins_answer_401(
    memory: MemoryStack, kind: str, mixin: type, attributes: dict[str, Any]
) -> None:
    response = answer(view(kind, mixin, required_scope="x:y"), a_request(**attributes))
    assert_refused(response, 401, "authentication_required", "API key required")
    assert response["WWW-Authenticate"] == 'APIKey realm="api"'
    assert memory.denials() == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("granted", "required", "passes"),
    [
        ("*", "users:read", True),
        ("calendar:*", "calendar:read", True),
        ("calendar:*", "calendar", False),
        ("*:read", "users:write", False),
        ("write", "write", True),
        ("write", "users:write", False),
        ("write", None, True),
    ],
)
def test_the_scope_mixin_matches_with_wildcards(
    memory: MemoryStack, kind: str, granted: str, required: str | None, passes: bool
) -> None:
    guarded = view(kind, APIKeyScopeRequiredMixin, required_scope=required)
    response = answer(guarded, a_request(api_key_identity=a_key([granted], user_id="user-7")))
    if passes:
        assert_passed(response)
    else:
        assert_refused(response, 403, "permission_denied", f"API key scope '{required}' required")
        assert memory.denials() == [("user-7", f"scope:{required}", "org-1")]


@pytest.mark.parametrize("mixin", [APIKeyRequiredMixin, APIKeyScopeRequiredMixin])
def test_a_key_of_another_organisation_is_refused_by_the_mixins(
    memory: MemoryStack, mixin: type
) -> None:
    request = a_request(api_key_identity=a_key(["*"]), organization_id="org-2")
    assert_refused(
        answer(view("sync", mixin), request),
        403,
        "permission_denied",
        "API key is not valid for organization 'org-2'",
    )
    assert memory.denials() == [("api_key:k-1", "organization:org-2", "org-1")]


# Agent gates


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("scopes", "required", "passes"),
    [
        (["calendar:read"], "calendar:read", True),
        (["*"], "calendar:read", True),
        (["calendar:*"], "calendar:read", True),
        (["*:read"], "calendar:read", True),
        ([], "calendar:read", False),
        (["docs:read"], "calendar:read", False),
        (["docs:read"], "", False),
    ],
)
def test_the_agent_scope_mixin_decides_as_the_decorator(
    memory: MemoryStack, kind: str, scopes: list[str], required: str, passes: bool
) -> None:
    guarded = view(kind, AgentScopeRequiredMixin, agent_scope=required)
    response = answer(guarded, a_request(delegation_token=delegation_token(scopes)))
    if passes:
        assert_passed(response)
    else:
        assert_refused(response, 403, "agent_permission_denied", f"Scope '{required}' required")
    assert memory.denials() == []


@pytest.mark.parametrize("kind", KINDS)
def test_the_agent_gates_need_their_attributes(kind: str) -> None:
    token = delegation_token(["*"])
    scope_gate = view(kind, AgentScopeRequiredMixin, agent_scope="docs:read")
    chain_gate = view(kind, DelegationChainRequiredMixin)
    for gate, message in (
        (scope_gate, "Delegation token required"),
        (chain_gate, "Delegation chain required"),
    ):
        response = answer(gate, a_request())
        assert_refused(response, 401, "delegation_token_required", message)
        assert not response.has_header("WWW-Authenticate")
    only_chain = a_request(delegation_chain=token.chain)
    assert_passed(answer(chain_gate, only_chain, 1, k="v"))
    assert answer(scope_gate, only_chain).status_code == 401
