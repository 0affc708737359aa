"""Permission guards on the native store, over real HTTP: the session, its user and the
user's permissions come in one statement, and every rule that ends a session or a grant holds
on that road."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Iterator
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.result import Result
from kavex.core.types.user import User
from kavex.fastapi import (
    get_current_user,
    require_all_permissions,
    require_permission,
)
from kavex.fastapi.dependencies import IAMDependencies
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import SessionProvider, gateway_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_store import add_organization, counted_statements, grant, sql
from tests.support.replacements import FORMS

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

READ, WRITE = "reports:read", "reports:write"


async def _own_grant(original: Any, user_id: str, permission: str, *args: Any) -> bool:
    """An application's permission policy: only "own:granted" is granted."""
    return permission == "own:granted"


async def _own_grant_answered(original: Any, *args: Any) -> Result[bool]:
    return Result.ok(await _own_grant(original, *args))


def _app(
    config: NativeConfig,
    provider_class: type[SessionProvider],
    gateway_class: type[IAMGateway] = IAMGateway,
) -> FastAPI:
    def build() -> tuple[IAMGateway, Any]:
        provider = provider_class(config)
        return gateway_class(user_store=provider, session_provider=provider), provider

    app = gateway_app(build)
    requests = IAMDependencies()

    @app.get("/reports", dependencies=[Depends(require_permission(READ))])
    async def reports(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get("/both", dependencies=[Depends(require_all_permissions(READ, WRITE))])
    async def both() -> dict[str, str]:
        return {}

    @app.get("/own", dependencies=[Depends(require_permission("own:granted"))])
    async def own() -> dict[str, str]:
        return {}

    @app.get("/state-reports", dependencies=[Depends(requests.require_permission(READ))])
    async def state_reports() -> dict[str, str]:
        return {}

    return app


class Road:
    """The served app, a client, and the organisation its users are made in."""

    def __init__(self, app: FastAPI, client: httpx.Client, org: str) -> None:
        self.app, self.client, self.org = app, client, org
        self.config: NativeConfig = app.state.provider.config

    def run(self, step: Callable[[Any], Awaitable[Any]]) -> Any:
        """``step`` of a provider of its own, on a loop of its own."""

        async def on_a_fresh_provider() -> Any:
            provider = SessionProvider(self.config)
            try:
                return await step(provider)
            finally:
                await provider.close()

        return asyncio.run(on_a_fresh_provider())

    def user(self, roles: list[str], direct: tuple[str, ...]) -> tuple[str, str]:
        """A new user of the organisation with these roles and direct grants, and a token."""

        async def make(provider: Any) -> tuple[str, str]:
            user = await provider.create_user(UserCreateInput(roles=roles), self.org)
            for permission in direct:
                await grant(provider, permission, user_id=user.id)
            return user.id, (await provider.create_session(user, self.org)).access_token

        made: tuple[str, str] = self.run(make)
        return made

    def get(self, path: str, token: str, org: str | None = None) -> int:
        response = self.client.get(
            path,
            params={"organization_id": org or self.org},
            headers={"Authorization": f"Bearer {token}"},
        )
        return response.status_code


def _road(
    config: NativeConfig,
    provider_class: type[SessionProvider],
    gateway_class: type[IAMGateway] = IAMGateway,
) -> Iterator[Road]:
    async def seed() -> str:
        provider = SessionProvider(config)
        try:
            await provider.initialize()
            org = await add_organization(provider)
            # Roles are global: the module's roads grant the role its permission once.
            held = await sql(
                provider,
                "SELECT 1 FROM role_permissions rp JOIN roles r ON r.id = rp.role_id"
                " JOIN permissions p ON p.id = rp.permission_id"
                " WHERE r.name = 'org_admin' AND p.name = :name",
                name=READ,
            )
            if not held:
                await grant(provider, READ, role="org_admin")
            return org
        finally:
            await provider.close()

    org = asyncio.run(seed())
    app = _app(config, provider_class, gateway_class)
    with serve(app, lifespan="on") as url, httpx.Client(base_url=url) as client:
        yield Road(app, client, org)


@pytest.fixture
def road(native_config: Callable[..., NativeConfig]) -> Iterator[Road]:
    yield from _road(native_config(), SessionProvider)


def test_a_permission_guarded_route_sends_one_statement(road: Road) -> None:
    _, token = road.user(["org_admin"], ())
    assert road.get("/reports", token) == 200  # warm
    for path in ("/reports", "/state-reports"):
        with counted_statements(road.app.state.provider) as sent:
            assert road.get(path, token) == 200
        assert len(sent) == 1, sent


async def _nothing(provider: Any, user_id: str, token: str, org: str) -> None:
    return None


async def _grant_write(provider: Any, user_id: str, token: str, org: str) -> None:
    await grant(provider, WRITE, user_id=user_id)


async def _revoke_session(provider: Any, user_id: str, token: str, org: str) -> None:
    await provider.revoke_session(token, org)


async def _deactivate(provider: Any, user_id: str, token: str, org: str) -> None:
    await provider.update_user(user_id, UserUpdateInput(is_active=False), org)


async def _withdraw_grants(provider: Any, user_id: str, token: str, org: str) -> None:
    await sql(provider, "DELETE FROM user_permissions WHERE user_id = :u", u=user_id)


async def _deactivate_organisation(provider: Any, user_id: str, token: str, org: str) -> None:
    await sql(provider, "UPDATE organizations SET is_active = false WHERE id = :o", o=org)


# (roles, direct grants, what happens after a first request, route, another org, status)
CASES = {
    "granted through the role": (["org_admin"], (), _nothing, "/reports", False, 200),
    "granted directly": (["org_member"], (READ,), _nothing, "/reports", False, 200),
    "not granted": (["org_member"], (), _nothing, "/reports", False, 403),
    "one of two granted": (["org_member"], (READ,), _nothing, "/both", False, 403),
    "both granted": (["org_admin"], (), _grant_write, "/both", False, 200),
    "request-scoped, not granted": (["org_member"], (), _nothing, "/state-reports", False, 403),
    "session revoked": (["org_admin"], (), _revoke_session, "/reports", False, 401),
    "user deactivated": (["org_admin"], (), _deactivate, "/reports", False, 401),
    "grant withdrawn": (["org_member"], (READ,), _withdraw_grants, "/reports", False, 403),
    "organisation deactivated": (
        ["org_admin"],
        (),
        _deactivate_organisation,
        "/reports",
        False,
        401,
    ),
    "token of another organisation": (["org_admin"], (), _nothing, "/reports", True, 401),
}


@pytest.mark.parametrize("case", CASES)
def test_the_guard_answers_as_the_store_says(road: Road, case: str) -> None:
    roles, direct, then, path, elsewhere, status = CASES[case]
    user_id, token = road.user(roles, direct)
    road.get(path, token)  # the same road once before the change
    road.run(lambda provider: then(provider, user_id, token, road.org))
    org = road.run(add_organization) if elsewhere else None
    assert road.get(path, token, org) == status


# Who answers permission checks its own way (the store, or the application's gateway), in
# which form: a subclass, or a mixin placed before the library's class.
OWN_WAYS = {
    "store": lambda form: (
        FORMS[form].cls(SessionProvider, "check_permission", _own_grant),
        IAMGateway,
    ),
    "gateway": lambda form: (
        SessionProvider,
        FORMS[form].cls(IAMGateway, "check_permission", _own_grant_answered),
    ),
}


@pytest.mark.parametrize("form", ["subclass", "mixin-first"])
@pytest.mark.parametrize("own", OWN_WAYS)
def test_a_store_that_answers_permissions_its_own_way_is_asked(
    native_config: Callable[..., NativeConfig], own: str, form: str
) -> None:
    provider_class, gateway_class = OWN_WAYS[own](form)
    for road in _road(native_config(), provider_class, gateway_class):
        _, token = road.user(["org_admin"], ())  # holds READ in the tables
        assert (road.get("/own", token), road.get("/reports", token)) == (200, 403)


def test_a_bound_token_is_refused_as_a_bearer_token_each_time(road: Road) -> None:
    """A token's key confirmation is read once and kept for it: sent again under the Bearer
    scheme, the same DPoP-bound token is refused again, for its binding."""

    async def bound_session(provider: Any) -> str:
        user = await provider.create_user(UserCreateInput(roles=["org_admin"]), road.org)
        issued = await provider.create_session(user, road.org, dpop_thumbprint="t" * 43)
        token: str = issued.access_token
        return token

    token = road.run(bound_session)
    for _ in range(2):
        response = road.client.get(
            "/reports",
            params={"organization_id": road.org},
            headers={"Authorization": f"Bearer {token}"},
        )
        assert response.status_code == 401
        assert "bound to a DPoP key" in response.json()["detail"]
