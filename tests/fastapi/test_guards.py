"""Permission, role and standard-role guards, and the audit of their refusals."""

from __future__ import annotations

import logging
from typing import Any

import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient

from kavex.core.roles.standard import StandardRole
from kavex.core.types.user import User
from kavex.fastapi import (
    require_all_permissions,
    require_any_role,
    require_org_admin,
    require_org_member,
    require_permission,
    require_platform_admin,
    require_role,
    require_standard_role,
    set_iam_gateway,
)
from kavex.fastapi._configuration import audit_permission_denied
from kavex.fastapi.dependencies import IAMDependencies
from tests.fastapi.helpers import ORG, Stack, user

iam = IAMDependencies()


def _call(app: FastAPI, client: TestClient, guard: Any, stack: Stack, who: User, query: str = ""):
    path = f"/g{len(app.routes)}"

    @app.get(path, dependencies=[Depends(guard)])
    async def route() -> dict[str, bool]:
        return {"ok": True}

    organisation = who.organization_id
    headers = {"Authorization": f"Bearer {stack.token(who, organisation)}"}
    return client.get(f"{path}{query}", headers=headers)


def _denials(stack: Stack) -> list[Any]:
    return stack.audit.of_type("permission_denied")


@pytest.mark.parametrize(
    ("guard", "who", "requirement", "detail"),
    [
        (
            require_permission("users:delete"),
            user(),
            "users:delete",
            "Permission 'users:delete' required",
        ),
        (require_role("admin"), user(roles=["Admin"]), "role:admin", "Role 'admin' required"),
        (
            require_any_role("admin", "moderator"),
            user(roles=["viewer"]),
            "role:any(admin|moderator)",
            "One of roles ('admin', 'moderator') required",
        ),
        (require_any_role("admin"), user(), "role:any(admin)", "One of roles ('admin',) required"),
        (require_any_role(), user(roles=["admin"]), "role:any()", "One of roles () required"),
        (
            require_all_permissions("docs:read", "docs:write"),
            user(permissions=["docs:read"]),
            "docs:write",
            "Permission 'docs:write' required",
        ),
        (
            require_org_admin(),
            user(roles=["org_member"]),
            "role:org_admin",
            "Standard role 'org_admin' required",
        ),
        (
            require_platform_admin(),
            user(roles=["org_admin"]),
            "role:platform_admin",
            "Standard role 'platform_admin' required",
        ),
    ],
)
def test_refusals_are_audited_once(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    guard: Any,
    who: User,
    requirement: str,
    detail: str,
) -> None:
    response = _call(app, client, guard, stack, who)
    assert (response.status_code, response.json()) == (403, {"detail": detail})
    [event] = _denials(stack)
    assert (event.user_id, event.organization_id) == (who.id, ORG)
    assert event.message == f"Permission denied: {requirement}"
    assert event.details == {"permission": requirement}


def test_refusal_audits_the_queried_organisation(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    response = _call(
        app,
        client,
        require_role("admin"),
        stack,
        user(organization_id="org-2"),
        "?organization_id=org-2",
    )
    assert response.status_code == 403
    assert _denials(stack)[0].organization_id == "org-2"


@pytest.mark.parametrize(
    ("granted_by_store", "own", "passes"),
    [(False, ["docs:read"], True), (True, [], True), (False, [], False)],
)
def test_permission_is_the_store_answer_or_the_users_own(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    granted_by_store: bool,
    own: list[str],
    passes: bool,
) -> None:
    who = user(permissions=own)
    if granted_by_store:
        stack.permissions.granted.add((who.id, "docs:read"))
    response = _call(app, client, require_permission("docs:read"), stack, who)
    assert response.status_code == (200 if passes else 403)
    # The user's own list grants without asking the store.
    assert stack.permissions.calls == ([] if own else [(who.id, "docs:read", ORG)])
    assert len(_denials(stack)) == (0 if passes else 1)


def test_without_user_store_only_the_users_own_permissions_are_granted(
    app: FastAPI, stack: Stack
) -> None:
    set_iam_gateway(stack.gateway(user_store=True), ORG)
    with TestClient(app, raise_server_exceptions=False) as client:
        assert (
            _call(
                app, client, require_permission("a:b"), stack, user(permissions=["a:b"])
            ).status_code
            == 200
        )
        # Beyond it the gateway cannot answer: an error, not a refusal.
        assert _call(app, client, require_permission("a:b"), stack, user()).status_code == 500


def test_all_permissions_stop_at_the_first_refusal(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    who = user()
    guard = require_all_permissions("a:1", "a:2", "a:3")
    assert _call(app, client, guard, stack, who).json() == {"detail": "Permission 'a:1' required"}
    assert [call[1] for call in stack.permissions.calls] == ["a:1"]
    assert _call(app, client, require_all_permissions(), stack, who).status_code == 200


def test_unauthenticated_requests_are_refused_before_any_check(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    @app.get("/g", dependencies=[Depends(require_permission("a:b"))])
    async def route() -> None:
        return None

    assert client.get("/g").status_code == 401
    assert stack.permissions.calls == [] and _denials(stack) == []


@pytest.mark.parametrize(
    ("role", "hierarchy", "who", "passes"),
    [
        (StandardRole.ORG_MEMBER, True, user(roles=["org_admin"]), True),
        (StandardRole.ORG_MEMBER, True, user(roles=["platform_admin"]), True),
        (StandardRole.ORG_MEMBER, True, user(metadata={"is_platform_admin": True}), True),
        (StandardRole.ORG_MEMBER, False, user(roles=["org_admin"]), False),
        (
            StandardRole.ORG_MEMBER,
            False,
            user(roles=["org_member"], metadata={"is_platform_admin": True}),
            False,
        ),
        (StandardRole.PLATFORM_ADMIN, False, user(metadata={"is_platform_admin": True}), True),
        (StandardRole.ORG_ADMIN, True, user(roles=["editor"]), False),
        (StandardRole.ORG_MEMBER, True, user(roles=["member"]), True),
    ],
)
def test_standard_roles_follow_the_hierarchy(
    app: FastAPI,
    client: TestClient,
    stack: Stack,
    role: StandardRole,
    hierarchy: bool,
    who: User,
    passes: bool,
) -> None:
    guard = require_standard_role(role, respect_hierarchy=hierarchy)
    assert _call(app, client, guard, stack, who).status_code == (200 if passes else 403)


def test_shorthands_make_new_guards_each_call() -> None:
    assert require_org_member() is not require_org_member()
    assert require_permission("a:b") is not require_permission("a:b")


def test_request_scoped_guards_refuse_without_audit(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    who = user(roles=["viewer"])
    denied = _call(app, client, iam.require_permission("docs:read"), stack, who)
    assert denied.json() == {"detail": "Permission 'docs:read' required"}
    assert _call(app, client, iam.require_role("editor"), stack, who).json() == {
        "detail": "Role 'editor' required"
    }
    assert _denials(stack) == []
    assert _call(app, client, iam.require_role("viewer"), stack, who).status_code == 200


def test_request_scoped_permission_with_empty_query_means_the_default_organisation(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    who = user()
    stack.permissions.granted.add((who.id, "docs:read"))
    guard = iam.require_permission("docs:read")
    # An empty organisation, like an absent one, means the application's default.
    assert _call(app, client, guard, stack, who, "?organization_id=").status_code == 200
    assert _call(app, client, guard, stack, who).status_code == 200
    assert stack.permissions.calls == [(who.id, "docs:read", ORG)] * 2


def test_failing_audit_handler_keeps_the_403(
    app: FastAPI, client: TestClient, stack: Stack
) -> None:
    stack.audit.fail = True
    assert _call(app, client, require_role("admin"), stack, user()).status_code == 403


def test_audit_without_gateway_logs_at_debug(caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.DEBUG, logger="kavex.fastapi.dependencies"):
        audit_permission_denied("u-1", "a:b")
    assert caplog.records[0].levelno == logging.DEBUG
    assert caplog.records[0].getMessage() == (
        "No IAMGateway configured; skipping permission-denied audit event for user u-1"
    )


def test_audit_that_fails_is_logged_with_traceback(
    stack: Stack, caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch
) -> None:
    gateway = stack.gateway()
    set_iam_gateway(gateway, ORG)

    def broken(event: Any) -> None:
        raise RuntimeError("sink gone")

    monkeypatch.setattr(gateway, "_emit_audit_event", broken)
    audit_permission_denied("u-1", "a:b")
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.exc_info is not None
    assert record.getMessage() == "Failed to record permission-denied audit event for user u-1"


@pytest.mark.parametrize(("organisation", "recorded"), [(None, None), ("", ""), ("o", "o")])
def test_audit_sets_the_organisation_only_when_given(
    stack: Stack, organisation: str | None, recorded: str | None
) -> None:
    set_iam_gateway(stack.gateway(), ORG)
    audit_permission_denied("u-1", "a:b", organisation)
    assert _denials(stack)[0].organization_id == recorded
