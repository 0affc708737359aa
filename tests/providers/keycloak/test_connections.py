"""What a busy service costs the real Keycloak server: pooled connections, one kept
administrator session, and at most two HTTP calls per permission-guarded request."""

from __future__ import annotations

import logging
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager

import httpx
import pytest
from fastapi import Depends, FastAPI

from kavex.core.gateway import IAMGateway
from kavex.fastapi import add_exception_handlers, require_permission, set_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.keycloak import KeycloakClient, KeycloakConfig, KeycloakProvider
from tests.support.asgi_server import serve
from tests.support.keycloak import KeycloakServer

ACME = "org-acme"
GUARDED_REQUESTS = 20


def _connections_opened(caplog: pytest.LogCaptureFixture) -> int:
    return sum(
        1
        for r in caplog.records
        if r.name == "httpcore.connection" and r.getMessage().startswith("connect_tcp.started")
    )


def _requests_to(caplog: pytest.LogCaptureFixture, base_url: str) -> list[str]:
    """The requests httpx sent to ``base_url``, as "METHOD path"."""
    sent = []
    for record in caplog.records:
        if record.name == "httpx" and record.getMessage().startswith("HTTP Request:"):
            method, url = str(record.args[0]), str(record.args[1])  # type: ignore[index]
            if url.startswith(base_url):
                sent.append(f"{method} {url.removeprefix(base_url).split('?')[0]}")
    return sent


async def test_session_validation_reuses_one_connection(
    keycloak_server: KeycloakServer,
    keycloak_provider: KeycloakProvider,
    caplog: pytest.LogCaptureFixture,
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    caplog.clear()
    for _ in range(10):
        assert await keycloak_provider.validate_session(token, ACME) is not None
    assert _connections_opened(caplog) == 1
    await keycloak_provider.close()
    assert await keycloak_provider.validate_session(token, ACME) is not None
    assert _connections_opened(caplog) == 2


@pytest.fixture
def guarded_app(keycloak_config: KeycloakConfig) -> Iterator[str]:
    """A FastAPI service behind require_permission on the real server, served by uvicorn."""

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        provider = KeycloakProvider(keycloak_config)
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        set_iam_gateway(gateway, default_organization_id=ACME)
        yield
        await gateway.close()

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)

    @app.get("/documents", dependencies=[Depends(require_permission("documents:read"))])
    async def documents() -> list[str]:
        return ["d1"]

    try:
        with serve(app, lifespan="on") as base_url:
            yield base_url
    finally:
        reset_global_state()


async def test_guarded_requests_open_no_admin_session_and_make_one_call_each(
    keycloak_server: KeycloakServer, guarded_app: str, caplog: pytest.LogCaptureFixture
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    counting_token = keycloak_server.admin_token()
    before = keycloak_server.master_session_count(counting_token)
    caplog.set_level(logging.INFO, logger="httpx")
    caplog.clear()
    headers = {"Authorization": f"Bearer {token}"}
    async with httpx.AsyncClient(base_url=guarded_app, timeout=30) as web:
        for _ in range(GUARDED_REQUESTS):
            response = await web.get("/documents", headers=headers)
            assert response.status_code == 200, response.text
        sent = _requests_to(caplog, keycloak_server.base_url)
        assert (await web.get("/documents")).status_code == 401
    after = keycloak_server.master_session_count(counting_token)
    assert after - before <= 1
    # Each request introspects the token; the user it gives holds the permission in its own
    # list, so the store is not asked (the permission decision asks past that list only).
    introspect = "POST /realms/kavex-test/protocol/openid-connect/token/introspect"
    assert sent == [introspect] * GUARDED_REQUESTS


async def test_an_admin_token_keycloak_stops_accepting_is_fetched_again(
    keycloak_server: KeycloakServer,
    keycloak_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
) -> None:
    assert len(await keycloak_client.list_users()) == 5
    # Ending the administrator's sessions at Keycloak voids the kept token.
    keycloak_server.end_admin_sessions()
    caplog.clear()
    assert len(await keycloak_client.list_users()) == 5
    assert "Keycloak refused the kept admin token; fetching a new one" in [
        r.getMessage() for r in caplog.records
    ]
