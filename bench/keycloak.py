"""Benchmark of the Keycloak provider on the real server the tests use: session validation and
a permission-guarded FastAPI route, against a hand-written introspection on one pooled client.

Starts the test suite's Keycloak (``tests/support/keycloak.py``, provisioned into its cache on
first use) with the test realm, then measures in the same run:

- the baseline: one token introspection sent by hand on one pooled ``httpx.AsyncClient``;
- ``IAMGateway.validate_session`` on a ``KeycloakProvider``;
- a FastAPI route guarded by ``require_permission``, driven in process (``httpx.ASGITransport``),
  so every HTTP call it counts is one the provider sent to Keycloak.

It prints the median latency of each road and its ratio to the baseline, the HTTP calls to
Keycloak per guarded request, and the administrator sessions of the master realm before and
after ``GUARDED_FOR_SESSIONS`` guarded requests. Bounded: a fixed number of calls per round,
cut short after ``TIME_BUDGET_S``.

    .venv/bin/python -m bench.keycloak
"""

from __future__ import annotations

import asyncio
import logging
import statistics
import time
from collections.abc import Awaitable, Callable
from typing import Any

import httpx
from fastapi import Depends, FastAPI

from kavex.core.gateway import IAMGateway
from kavex.fastapi import add_exception_handlers, require_permission, set_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support import keycloak

CALLS_PER_ROUND = 50
ROUNDS = 3
WARM_UP = 5
GUARDED_FOR_SESSIONS = 20
TIME_BUDGET_S = 90.0
ORGANIZATION = "org-acme"
PERMISSION = "documents:read"


class _RequestCounter(logging.Handler):
    """Counts the requests httpx reports sending to one server."""

    def __init__(self, base_url: str) -> None:
        super().__init__(logging.INFO)
        self.base_url = base_url
        self.count = 0

    def emit(self, record: logging.LogRecord) -> None:
        if record.getMessage().startswith("HTTP Request:") and self.base_url in str(record.args):
            self.count += 1


async def _median_ms(call: Callable[[], Awaitable[Any]], deadline: float) -> float:
    for _ in range(WARM_UP):
        await call()
    samples: list[float] = []
    for _ in range(ROUNDS):
        for _ in range(CALLS_PER_ROUND):
            began = time.perf_counter()
            await call()
            samples.append((time.perf_counter() - began) * 1000)
        if time.monotonic() > deadline:
            break
    return statistics.median(samples)


def _guarded_app(gateway: IAMGateway) -> FastAPI:
    app = FastAPI()
    add_exception_handlers(app)

    @app.get("/documents", dependencies=[Depends(require_permission(PERMISSION))])
    async def documents() -> list[str]:
        return ["d1"]

    set_iam_gateway(gateway, default_organization_id=ORGANIZATION)
    return app


async def run(server: keycloak.KeycloakServer) -> None:
    deadline = time.monotonic() + TIME_BUDGET_S
    config = KeycloakConfig(
        server_url=server.base_url,
        realm=server.realm,
        client_id=server.client_id,
        client_secret=server.client_secret,
        admin_username=server.admin_username,
        admin_password=server.admin_password,
    )
    provider = KeycloakProvider(config)
    gateway = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
    )
    token = server.password_grant("alice")["access_token"]
    counter = _RequestCounter(server.base_url)
    httpx_logger = logging.getLogger("httpx")
    httpx_logger.setLevel(logging.INFO)
    httpx_logger.addHandler(counter)

    async with httpx.AsyncClient(timeout=30) as pooled:

        async def by_hand() -> None:
            response = await pooled.post(
                config.token_introspection_url,
                data={"token": token, "token_type_hint": "access_token"},
                auth=(config.client_id, server.client_secret),
            )
            assert response.json()["active"] is True

        async def validate() -> None:
            result = await gateway.validate_session(token, ORGANIZATION)
            assert result.is_ok, result.error

        app = _guarded_app(gateway)
        headers = {"Authorization": f"Bearer {token}"}
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://bench") as web:

            async def guarded() -> None:
                response = await web.get("/documents", headers=headers)
                assert response.status_code == 200, response.text

            roads: list[tuple[str, Callable[[], Awaitable[Any]]]] = [
                ("introspection by hand, one pooled httpx client", by_hand),
                ("IAMGateway.validate_session", validate),
                (f"FastAPI route behind require_permission({PERMISSION!r})", guarded),
            ]
            medians = [(label, await _median_ms(call, deadline)) for label, call in roads]

            admin_token = server.admin_token()
            before = server.master_session_count(admin_token)
            counter.count = 0
            for _ in range(GUARDED_FOR_SESSIONS):
                await guarded()
            calls = counter.count
            after = server.master_session_count(admin_token)

    httpx_logger.removeHandler(counter)
    reset_global_state()
    await gateway.close()
    baseline = medians[0][1]
    print(f"Keycloak {keycloak.KEYCLOAK_VERSION} on {server.base_url}, median of each road:")
    for label, median in medians:
        print(f"  {label:<62} {median:8.2f} ms  x{median / baseline:6.2f}")
    print(
        f"HTTP calls to Keycloak per guarded request: {calls / GUARDED_FOR_SESSIONS:.2f} "
        f"({calls} over {GUARDED_FOR_SESSIONS} requests, role cache warm)"
    )
    print(
        f"Master-realm sessions: {before} before, {after} after {GUARDED_FOR_SESSIONS} "
        f"guarded requests"
    )


def main() -> None:
    server = keycloak.start()
    try:
        asyncio.run(run(server))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
