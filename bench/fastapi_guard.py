"""Benchmark of a FastAPI route guarded by ``get_current_user`` on the native provider, against
the same route guarded by a hand-written dependency.

One application, served by uvicorn on 127.0.0.1 in a thread, holds two routes with the same
body: one depends on ``kavex.fastapi.get_current_user`` over a native provider; the other on a
dependency written by hand that decodes the token with PyJWT and reads the session row on an
asyncpg pool. An httpx client sends the same number of requests to each, a few at a time, and
the requests per second of both and their ratio are printed. Works on a throw-away database
on the server the test suite would use, dropped at the end. Bounded: a fixed number of
requests per round, cut short after ``TIME_BUDGET_S``.

    .venv/bin/python -m bench.fastapi_guard
"""

from __future__ import annotations

import asyncio
import secrets
import statistics
import time
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import Any

import asyncpg
import httpx
import jwt
from fastapi import Depends, FastAPI, Header, HTTPException
from sqlalchemy.engine import URL, make_url

from bench.sessions import Provider
from bench.throwaway import throwaway_database
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User
from kavex.fastapi import (
    add_exception_handlers,
    get_current_user,
    require_org_admin,
    require_role,
    set_iam_gateway,
)
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.migrations import KAVEX_SCHEMA
from tests.support.asgi_server import serve
from tests.support.native_store import add_organization

REQUESTS_PER_ROUND = 400
CONCURRENCY = 8
ROUNDS = 5
TIME_BUDGET_S = 90.0

SESSION_ROW = f"SELECT user_id, expires_at, is_revoked FROM {KAVEX_SCHEMA}.sessions WHERE id = $1"


# Path and label of each road; the first is the baseline.
ROADS = [
    ("/by-hand", "a hand-written dependency (PyJWT + session row, asyncpg)"),
    ("/guarded", "kavex.fastapi.get_current_user (native provider)"),
    ("/guarded-thrice", "get_current_user + require_org_admin + require_role (one check)"),
]


def build_app(config: NativeConfig, raw_url: str) -> FastAPI:
    state: dict[str, Any] = {}

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        provider = Provider(config)
        gateway = IAMGateway(user_store=provider, session_provider=provider)
        await gateway.initialize()
        set_iam_gateway(gateway, state["org_id"])
        state["pool"] = await asyncpg.create_pool(
            raw_url, min_size=CONCURRENCY, max_size=CONCURRENCY
        )
        try:
            yield
        finally:
            await state["pool"].close()
            reset_global_state()
            await gateway.close()

    async def by_hand(authorization: str | None = Header(default=None)) -> str:
        scheme, _, token = (authorization or "").partition(" ")
        if scheme.lower() != "bearer" or not token:
            raise HTTPException(401, "Missing or invalid authorization header")
        try:
            claims = jwt.decode(token, config.secret_key, algorithms=["HS256"])
        except jwt.PyJWTError as exc:
            raise HTTPException(401, "Session not found or invalid") from exc
        row = await state["pool"].fetchrow(SESSION_ROW, claims["jti"])
        if row is None or row["is_revoked"]:
            raise HTTPException(401, "Session not found or invalid")
        return str(row["user_id"])

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)

    @app.get("/guarded")
    async def guarded(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get(
        "/guarded-thrice",
        dependencies=[Depends(require_org_admin()), Depends(require_role("org_admin"))],
    )
    async def thrice(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    @app.get("/by-hand")
    async def hand(user_id: str = Depends(by_hand)) -> dict[str, str]:
        return {"id": user_id}

    app.state.bench = state
    return app


async def _rate(client: httpx.AsyncClient, path: str, headers: dict[str, str], deadline: float):
    """Median requests per second over the rounds that fit before ``deadline``."""
    rates: list[float] = []

    async def worker(count: int) -> None:
        for _ in range(count):
            response = await client.get(path, headers=headers)
            assert response.status_code == 200, response.text

    while len(rates) < ROUNDS and (not rates or time.monotonic() < deadline):
        start = time.perf_counter()
        await asyncio.gather(
            *(worker(REQUESTS_PER_ROUND // CONCURRENCY) for _ in range(CONCURRENCY))
        )
        rates.append(REQUESTS_PER_ROUND / (time.perf_counter() - start))
    return statistics.median(rates), len(rates)


async def _seed(config: NativeConfig) -> tuple[str, str]:
    """An organisation, a user in it and a session token of the user."""
    provider = Provider(config)
    try:
        await provider.initialize()
        org_id = await add_organization(provider)
        user = await provider.create_user(UserCreateInput(roles=["org_admin"]), org_id)
        token = (await provider.create_session(user, org_id)).access_token
        return org_id, token
    finally:
        await provider.close()


async def _measure(base_url: str, token: str, deadline: float) -> None:
    headers = {"Authorization": f"Bearer {token}"}
    limits = httpx.Limits(max_connections=CONCURRENCY, max_keepalive_connections=CONCURRENCY)
    async with httpx.AsyncClient(base_url=base_url, limits=limits) as client:
        for path, _ in ROADS:  # warm every road
            assert (await client.get(path, headers=headers)).status_code == 200
        rates = [(label, *await _rate(client, path, headers, deadline)) for path, label in ROADS]
    baseline = rates[0][1]
    print(f"{'route guarded by':<66} {'requests/s':>11} {'rounds':>7} {'x by hand':>10}")
    for label, value, rounds in rates:
        print(f"{label:<66} {value:>11.0f} {rounds:>7} {value / baseline:>9.2f}x")


def run(target: URL, deadline: float) -> None:
    config = NativeConfig(
        database_url=target.render_as_string(False),
        secret_key=secrets.token_urlsafe(32),
        enable_third_party_provider=False,
    )
    raw_url = target.set(drivername="postgresql").render_as_string(False)
    org_id, token = asyncio.run(_seed(config))
    app = build_app(config, raw_url)
    app.state.bench["org_id"] = org_id
    with serve(app, lifespan="on") as base_url:
        asyncio.run(_measure(base_url, token, deadline))


def main() -> None:
    with throwaway_database() as url:
        run(make_url(url), time.monotonic() + TIME_BUDGET_S)


if __name__ == "__main__":
    main()
