"""The guards over real HTTP on the run's real Keycloak realm: which organisation a request
names, and who is at home there."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Iterator

import httpx
import pytest
from fastapi import Depends, FastAPI

import kavex.fastapi as kf
from kavex.core.gateway import IAMGateway
from kavex.fastapi.dependencies import IAMDependencies, reset_global_state
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.asgi_server import serve
from tests.support.keycloak import KeycloakServer

ACME = "org-acme"
iam = IAMDependencies()
GUARDS = {
    "/role": kf.require_role("admin"),
    "/permission": kf.require_permission("documents:read"),
    "/user": kf.get_current_user,
    "/state/role": iam.require_role("admin"),
    "/state/permission": iam.require_permission("documents:read"),
    "/state/user": iam.get_current_user,
}


def _app(gateway: IAMGateway) -> FastAPI:
    app = FastAPI()
    kf.add_exception_handlers(app)
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ACME
    for path, guard in GUARDS.items():
        app.add_api_route(path, lambda: {"ok": True}, dependencies=[Depends(guard)])
    return app


@pytest.fixture
def served(keycloak_config: KeycloakConfig) -> Iterator[str]:
    """The guards on uvicorn over a gateway of the real realm; ``ACME`` is the default of both
    configurations."""
    provider = KeycloakProvider(keycloak_config)
    gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
    kf.set_iam_gateway(gateway, ACME)
    try:
        with serve(_app(gateway)) as url:
            yield url
    finally:
        reset_global_state()
        asyncio.run(gateway.close())


def _statuses(url: str, token: str, query: str) -> dict[str, int]:
    with httpx.Client(headers={"Authorization": f"Bearer {token}"}, timeout=30) as client:
        return {path: client.get(f"{url}{path}{query}").status_code for path in GUARDS}


@pytest.mark.parametrize(
    ("who", "query", "module", "state"),
    [
        # alice is at home in acme, the default: named or not, she passes.
        ("alice", "", 200, 200),
        ("alice", f"?organization_id={ACME}", 200, 200),
        ("alice", "?organization_id=org-other", 401, 401),
        # An organisation named empty holds nobody under the module-level configuration; under
        # the application state's it names none, and the default serves.
        ("alice", "?organization_id=", 401, 200),
        # erin, a realm admin, and the back end's service account are at home nowhere.
        ("erin", "", 401, 401),
        ("erin", "?organization_id=", 401, 401),
        ("service-account", "", 401, 401),
        ("service-account", "?organization_id=", 401, 401),
    ],
)
def test_a_request_counts_only_in_the_organisation_it_names(
    served: str, keycloak_server: KeycloakServer, who: str, query: str, module: int, state: int
) -> None:
    if who == "service-account":
        token = keycloak_server.client_credentials_grant()["access_token"]
    else:
        token = keycloak_server.password_grant(who)["access_token"]
    assert _statuses(served, token, query) == {
        path: state if path.startswith("/state/") else module for path in GUARDS
    }


@pytest.mark.parametrize("kind", ["refresh_token", "id_token"])
def test_a_token_that_is_no_access_token_is_refused_at_every_guard(
    served: str, keycloak_server: KeycloakServer, caplog: pytest.LogCaptureFixture, kind: str
) -> None:
    # The realm calls a user's refresh and ID tokens active too: neither is a credential.
    token = keycloak_server.password_grant("alice")[kind]
    assert _statuses(served, token, "") == dict.fromkeys(GUARDS, 401)
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
