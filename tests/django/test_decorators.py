from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any

import pytest
from asgiref.sync import iscoroutinefunction

from kavex.core.exceptions import ConfigurationError, ProviderError
from kavex.core.roles.standard import StandardRole
from kavex.core.types.result import ErrorCode, Result
from kavex.django.decorators import (
    kavex_login_required,
    require_all_permissions,
    require_any_role,
    require_api_key_scope,
    require_org_admin,
    require_org_member,
    require_permission,
    require_platform_admin,
    require_role,
    require_standard_role,
)
from kavex.django.utils import run_on_bridge
from tests.django.conftest import MemoryStack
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
    view_of,
)

ADMIN_FLAG = {"metadata": {"is_platform_admin": True}}

USER_GUARDS: list[Callable[..., Any]] = [
    lambda view: kavex_login_required(view),
    lambda view: require_permission("users:read")(view),
    lambda view: require_all_permissions("a", "b")(view),
    lambda view: require_role("admin")(view),
    lambda view: require_any_role("admin")(view),
    lambda view: require_standard_role(StandardRole.ORG_MEMBER)(view),
    lambda view: require_org_admin()(view),
    lambda view: require_org_member()(view),
    lambda view: require_platform_admin()(view),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("guard", USER_GUARDS)
@pytest.mark.parametrize("user", [UNSET, None])
def test_without_a_user_every_user_guard_answers_401(
    memory: MemoryStack, kind: str, guard: Callable[..., Any], user: Any
) -> None:
    response = answer(guard(view_of(kind)), a_request(user=user))
    assert_refused(response, 401, "authentication_required", "Authentication required")
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert memory.denials() == []


CASES = [
    (kavex_login_required, {}, None),
    (require_permission("users:read"), {"permissions": ["users:read"]}, None),
    (require_permission("users:read"), {}, ("Permission 'users:read' required", "users:read")),
    (
        require_all_permissions("a", "b", "c"),
        {"permissions": ["a", "c"]},
        ("Permission 'b' required", "b"),
    ),
    (require_all_permissions(), {}, None),
    (require_role("admin"), {"roles": ["admin"]}, None),
    (require_role("admin"), {"roles": ["Admin"]}, ("Role 'admin' required", "role:admin")),
    (require_role("org_admin"), {"roles": ["org_admin"]}, None),
    (require_any_role("admin", "moderator"), {"roles": ["moderator"]}, None),
    (
        require_any_role("admin", "moderator"),
        {},
        ("One of roles ('admin', 'moderator') required", "role:any(admin|moderator)"),
    ),
    (require_any_role("admin"), {}, ("One of roles ('admin',) required", "role:any(admin)")),
    (require_any_role(), {"roles": ["admin"]}, ("One of roles () required", "role:any()")),
    (require_org_admin(), {"roles": ["org_admin"]}, None),
    (
        require_org_admin(),
        {"roles": ["org_member"]},
        ("Standard role 'org_admin' required", "role:org_admin"),
    ),
    (require_org_member(), {"roles": ["org_admin"]}, None),
    (
        require_standard_role(StandardRole.ORG_MEMBER, respect_hierarchy=False),
        {"roles": ["org_admin"]},
        ("Standard role 'org_member' required", "role:org_member"),
    ),
    (require_platform_admin(), ADMIN_FLAG, None),
    (require_standard_role(StandardRole.PLATFORM_ADMIN, respect_hierarchy=False), ADMIN_FLAG, None),
    (
        require_standard_role(StandardRole.ORG_ADMIN, respect_hierarchy=False),
        ADMIN_FLAG,
        ("Standard role 'org_admin' required", "role:org_admin"),
    ),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("decorator", "fields", "refused"), CASES)
@pytest.mark.parametrize("org", [None, "org-9"])
def test_user_guards_pass_or_refuse_with_an_audited_403(
    memory: MemoryStack,
    kind: str,
    decorator: Callable[..., Any],
    fields: dict[str, Any],
    refused: tuple[str, str] | None,
    org: str | None,
) -> None:
    response = answer(
        decorator(view_of(kind)), a_request(user=a_user(**fields), organization_id=org)
    )
    if refused is None:
        assert_passed(response)
        assert memory.denials() == []
    else:
        message, label = refused
        assert_refused(response, 403, "permission_denied", message)
        assert not response.has_header("WWW-Authenticate")
        assert memory.denials() == [("user-1", label, org)]


@pytest.mark.parametrize("kind", KINDS)
def test_the_view_gets_its_arguments_and_keeps_its_identity(kind: str) -> None:
    view = view_of(kind)
    guarded = require_role("admin")(view)
    assert guarded.__name__ == view.__name__ and guarded.__doc__ == view.__doc__
    assert iscoroutinefunction(guarded) is (kind == "async")
    response = answer(guarded, a_request(user=a_user(roles=["admin"])), 7, slug="x")
    assert body(response) == [[7], {"slug": "x"}]


# Permissions through the gateway


@pytest.fixture
def asked(memory: MemoryStack, monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """The gateway's permission checks; it grants "granted:perm" only."""
    calls: list[tuple[Any, ...]] = []

    async def check_permission(*args: Any) -> Result[bool]:
        calls.append(args)
        if args[1] == "broken:perm":
            raise OSError("store down")
        if args[1] == "error:perm":
            return Result.err_from_code(ErrorCode.NO_USER_STORE, "User store not configured")
        return Result.ok(args[1] == "granted:perm")

    monkeypatch.setattr(memory.gateway, "check_permission", check_permission)
    return calls


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("permission", "org", "answered", "calls"),
    [
        ("granted:perm", "org-1", 200, 1),
        ("granted:perm", None, 403, 0),
        ("granted:perm", "", 403, 0),
        ("other:perm", "org-1", 403, 1),
        # A gateway that cannot answer is an error, never a refusal that hides it.
        ("error:perm", "org-1", ProviderError, 1),
        ("broken:perm", "org-1", OSError, 1),
        ("own:perm", "org-1", 200, 0),
    ],
)
def test_the_gateway_is_asked_only_past_the_users_own_list(
    asked: list[tuple[Any, ...]],
    kind: str,
    permission: str,
    org: str | None,
    answered: int | type[Exception],
    calls: int,
) -> None:
    guarded = require_permission(permission)(view_of(kind))
    request = a_request(user=a_user(permissions=["own:perm"]), organization_id=org)
    if isinstance(answered, int):
        assert answer(guarded, request).status_code == answered
    else:
        with pytest.raises(answered):
            answer(guarded, request)
    assert asked == [("user-1", permission, org)] * calls


def test_require_all_permissions_stops_at_the_first_refusal(asked: list[tuple[Any, ...]]) -> None:
    guarded = require_all_permissions("own:perm", "other:perm", "granted:perm")(view_of("sync"))
    request = a_request(user=a_user(permissions=["own:perm"]), organization_id="org-1")
    assert body(answer(guarded, request))["message"] == "Permission 'other:perm' required"
    assert [call[1] for call in asked] == ["other:perm"]


@pytest.mark.parametrize("kind", KINDS)
def test_without_a_gateway_a_permission_past_the_users_list_is_an_error(kind: str) -> None:
    guarded = require_permission("granted:perm")(view_of(kind))
    request = a_request(user=a_user(permissions=["own:perm"]), organization_id="org-1")
    with pytest.raises(ConfigurationError, match="IAMGateway not configured"):
        answer(guarded, request)
    own = require_permission("own:perm")(view_of(kind))
    assert_passed(answer(own, request))


async def running_loop() -> asyncio.AbstractEventLoop:
    return asyncio.get_running_loop()


async def test_coroutine_views_await_the_gateway_on_the_bridge_loop(
    memory: MemoryStack, monkeypatch: pytest.MonkeyPatch
) -> None:
    loops: list[Any] = []

    async def check_permission(*args: Any) -> Result[bool]:
        loops.append(asyncio.get_running_loop())
        return Result.ok(True)

    monkeypatch.setattr(memory.gateway, "check_permission", check_permission)
    guarded = require_permission("granted:perm")(view_of("async"))
    assert_passed(await guarded(a_request(user=a_user(), organization_id="org-1")))
    # Where the pools of the synchronous guards live, not on the request's loop.
    assert loops == [await run_on_bridge(running_loop())]
    # A plain view's check cannot run the gateway inside a running loop: an error, not a
    # refusal.
    plain = require_permission("granted:perm")(view_of("sync"))
    with pytest.raises(RuntimeError, match="run_on_bridge"):
        plain(a_request(user=a_user(), organization_id="org-1"))


# API key scopes


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("granted", "required", "passes"),
    [
        ("*", "users:delete", True),
        ("calendar:*", "calendar:read", True),
        ("calendar:*", "users:read", False),
        ("calendar:*", "calendar", False),
        ("*:read", "calendar:read", True),
        ("*:read", "users:read", True),
        ("*:read", "users:write", False),
        ("write", "write", True),
        ("write", "users:write", False),
    ],
)
def test_api_key_scopes_match_with_wildcards(
    memory: MemoryStack, kind: str, granted: str, required: str, passes: bool
) -> None:
    guarded = require_api_key_scope(required)(view_of(kind))
    response = answer(guarded, a_request(api_key_identity=a_key([granted])))
    if passes:
        assert_passed(response)
    else:
        assert_refused(response, 403, "permission_denied", f"API key scope '{required}' required")
        assert memory.denials() == [("api_key:k-1", f"scope:{required}", "org-1")]


@pytest.mark.parametrize(
    ("key", "actor", "org"),
    [
        (a_key(["x:y"], user_id="user-7"), "user-7", "org-1"),
        (a_key(["x:y"]), "api_key:k-1", "org-1"),
        (a_key(["x:y"], organization_id=None, tier="platform"), "api_key:k-1", None),
    ],
)
def test_a_refused_key_is_audited_against_its_owner_or_itself(
    memory: MemoryStack, key: Any, actor: str, org: str | None
) -> None:
    guarded = require_api_key_scope("write")(view_of("sync"))
    assert answer(guarded, a_request(api_key_identity=key, organization_id=org)).status_code == 403
    assert memory.denials() == [(actor, "scope:write", org)]


@pytest.mark.parametrize("kind", KINDS)
@no_usable_key_cases()
def test_without_a_usable_key_the_answer_is_401(
    memory: MemoryStack, kind: str, attributes: dict[str, Any]
) -> None:
    response = answer(require_api_key_scope("x:y")(view_of(kind)), a_request(**attributes))
    assert_refused(response, 401, "authentication_required", "Authentication required")
    # The key's scheme, as the REST framework's key authentication names it: never Bearer.
    assert response["WWW-Authenticate"] == 'APIKey realm="api"'
    assert memory.denials() == []


def test_a_key_of_another_organisation_is_refused(memory: MemoryStack) -> None:
    guarded = require_api_key_scope("x:y")(view_of("sync"))
    response = answer(guarded, a_request(api_key_identity=a_key(["*"]), organization_id="org-2"))
    assert_refused(
        response, 403, "permission_denied", "API key is not valid for organization 'org-2'"
    )
    assert memory.denials() == [("api_key:k-1", "organization:org-2", "org-1")]
    platform = a_key(["*"], organization_id=None, tier="platform")
    assert_passed(answer(guarded, a_request(api_key_identity=platform, organization_id="org-2")))
