"""Requests per second and latency of one FastAPI route behind each guard, every app served by
uvicorn.

Seven applications answer ``GET /me``: a bare route; the limit, a route that does nothing but
one primary-key read on the bare driver (an asyncpg pool) of the session row with its user, the
bearer value being the session's id, so no token is decoded and no record built: no check can
do less and still see a revocation; a route behind a dependency written by hand (a PyJWT
decode and one ``SELECT ... JOIN`` of session and user through SQLAlchemy async Core); a lean
road that does Kavex's own work on the bare driver and nothing else (Kavex's decode of the
access token, the native store's session read sent on an asyncpg pool, the checks and the
pydantic ``User``); the same route behind ``kavex.fastapi.get_current_user`` on a native
provider; behind ``require_permission`` alone, as the documentation guards its routes; and behind
both. Every app that reads has a pool of ``POOL_SIZE`` connections. Each runs in its own
process under uvicorn (one worker, no access log) on a free loopback port and is loaded by wrk
(see ``bench.web_load``), the apps taking turns, best of ``ROUNDS`` rounds. Printed for each:
the requests per second, the median and 99th-percentile latency and the ratios of its rate to
the hand-written dependency's and to the limit's; then what the guards are held to: the ratios
of their rates to their peers', and their 99th percentile to the hand-written check's.

Works on a throw-away database on the server the test suite would use, dropped at the end.

    .venv/bin/python -m bench.fastapi_guard
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Any

import asyncpg
import jwt
from fastapi import Depends, FastAPI, Header, HTTPException
from sqlalchemy import bindparam, select
from sqlalchemy.dialects.postgresql.asyncpg import dialect as asyncpg_dialect
from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import create_async_engine

from bench import web_load
from bench.sessions import Provider, permitted_session
from bench.throwaway import throwaway_database
from kavex.core.database_pooler import pooler_from_env
from kavex.core.gateway import IAMGateway
from kavex.core.types.user import User
from kavex.fastapi import (
    add_exception_handlers,
    get_current_user,
    require_permission,
    set_iam_gateway,
)
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.hot_reads import PreparedRead
from kavex.providers.native.hot_statements import SESSION_WITH_USER
from kavex.providers.native.mappers import map_user_row_to_user
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.models import OrganizationModel, SessionModel, UserModel
from kavex.providers.native.utils import decode_access_token, utcnow_naive

# Each app's pool; the six apps that read stay under the server's 100 connections together.
POOL_SIZE = 16
ROUNDS = 2
PERMISSION = "reports:read"
PATH = "/me"

# Name and label of each app; "hand" is the baseline.
APPS = [
    ("bare", "a bare route (no check)"),
    ("limit", "the limit: one primary-key read on asyncpg (no token, no decoding)"),
    ("hand", "a hand-written dependency (PyJWT + one SELECT ... JOIN, Core)"),
    ("lean", "the lean road (decode, Kavex's session read on asyncpg, User)"),
    ("guard", "kavex.fastapi.get_current_user (native provider)"),
    ("permission", "kavex.fastapi.require_permission (native provider)"),
    ("both", "get_current_user + require_permission"),
]
BASELINE = "hand"
LIMIT = "limit"
# What the guards are held to: (road, its peer, the least ratio of their rates).
HELD_TO = [
    ("permission", "hand", 1.2),
    ("guard", "lean", 0.95),
    ("guard", LIMIT, 0.85),
    ("permission", LIMIT, 0.75),
]
# Roads whose 99th-percentile latency is held to at most the baseline's.
TAIL_HELD = ["guard", "permission"]

ENV_URL = "KAVEX_BENCH_DATABASE_URL"
ENV_SECRET = "KAVEX_BENCH_SECRET_KEY"
ENV_ORG = "KAVEX_BENCH_ORG_ID"
# Each app's pool, where a benchmark serving these apps gives them another.
ENV_POOL_SIZE = "KAVEX_BENCH_POOL_SIZE"
_REFUSED = "Session not found or invalid"


# The apps


def pool_size() -> int:
    return int(os.environ.get(ENV_POOL_SIZE, POOL_SIZE))


def _config() -> NativeConfig:
    return NativeConfig(
        database_url=os.environ[ENV_URL],
        secret_key=os.environ[ENV_SECRET],
        enable_third_party_provider=False,
        pool_size=pool_size(),
        max_overflow=0,
        **pooler_from_env(),  # bench.pooler serves the route behind a pooler too
    )


def _pyjwt_decode(token: str, secret_key: str) -> dict[str, Any]:
    claims: dict[str, Any] = jwt.decode(token, secret_key, algorithms=["HS256"])
    return claims


def _bearer_claims(
    authorization: str | None,
    secret_key: str,
    decode: Callable[[str, str], dict[str, Any]] = _pyjwt_decode,
) -> dict[str, Any]:
    """The claims of the bearer token, read by ``decode`` (PyJWT's, as a service would
    write it by hand, unless given Kavex's own)."""
    scheme, _, token = (authorization or "").partition(" ")
    if scheme.lower() != "bearer" or not token:
        raise HTTPException(401, "Missing or invalid authorization header")
    try:
        claims = decode(token, secret_key)
    except jwt.PyJWTError as exc:
        raise HTTPException(401, _REFUSED) from exc
    return claims


def bare_app() -> FastAPI:
    app = FastAPI()

    @app.get(PATH)
    async def me() -> dict[str, str]:
        return {"id": "anonymous"}

    return app


def hand_written_app() -> FastAPI:
    """What a service would write by hand: decode, then one statement for session and user."""
    secret_key, org_id = os.environ[ENV_SECRET], os.environ[ENV_ORG]
    engine = create_async_engine(
        os.environ[ENV_URL],
        pool_size=pool_size(),
        max_overflow=0,
        # One statement needs no transaction: no BEGIN and ROLLBACK around it.
        isolation_level="AUTOCOMMIT",
        execution_options={"schema_translate_map": {None: KAVEX_SCHEMA}},
    )
    sessions, users = SessionModel.__table__, UserModel.__table__
    statement = (
        select(
            users.c.id,
            users.c.email,
            users.c.is_active,
            sessions.c.expires_at,
            sessions.c.is_revoked,
        )
        .join(users, users.c.id == sessions.c.user_id)
        .where(sessions.c.id == bindparam("jti"), users.c.organization_id == bindparam("org"))
    )

    async def current_user(authorization: str | None = Header(default=None)) -> dict[str, Any]:
        claims = _bearer_claims(authorization, secret_key)
        async with engine.connect() as connection:
            row = (
                await connection.execute(statement, {"jti": claims["jti"], "org": org_id})
            ).first()
        if row is None or row.is_revoked or row.expires_at < utcnow_naive() or not row.is_active:
            raise HTTPException(401, _REFUSED)
        return {"id": row.id, "email": row.email}

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        yield
        await engine.dispose()

    app = FastAPI(lifespan=lifespan)

    @app.get(PATH)
    async def me(user: dict[str, Any] = Depends(current_user)) -> dict[str, str]:
        return {"id": user["id"]}

    return app


async def _no_reset(connection: asyncpg.Connection) -> None:
    return None


def _asyncpg_app(user_id: Callable[..., Any], pools: list[asyncpg.Pool]) -> FastAPI:
    """``GET /me`` behind the dependency ``user_id``, which reads on the bare asyncpg pool put
    in ``pools`` at start-up and answers the user's id."""

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        url = make_url(os.environ[ENV_URL]).set(drivername="postgresql")
        # A read leaves nothing to reset: no reset statement when a connection is released.
        pool = await asyncpg.create_pool(
            url.render_as_string(False), min_size=pool_size(), max_size=pool_size(), reset=_no_reset
        )
        pools.append(pool)
        yield
        await pool.close()

    app = FastAPI(lifespan=lifespan)

    @app.get(PATH)
    async def me(user: str = Depends(user_id)) -> dict[str, str]:
        return {"id": user}

    return app


def _lean_app() -> FastAPI:
    """Kavex's own work and nothing else: the decode, the session read on a bare asyncpg
    pool, the checks and the ``User``."""
    secret_key, org_id = os.environ[ENV_SECRET], os.environ[ENV_ORG]
    sql, names = SESSION_WITH_USER.sql(asyncpg_dialect())
    pools: list[asyncpg.Pool] = []

    async def current_user(authorization: str | None = Header(default=None)) -> str:
        claims = _bearer_claims(authorization, secret_key, decode_access_token)
        if claims.get("org_id") != org_id:
            raise HTTPException(401, _REFUSED)
        values = {"session_id": claims["jti"], "user_id": claims["sub"], "organization_id": org_id}
        row = await pools[0].fetchrow(sql, *(values[name] for name in names))
        if (
            row is None
            or row["session_is_revoked"]
            or row["session_expires_at"] < utcnow_naive()
            or row["id"] is None
        ):
            raise HTTPException(401, _REFUSED)
        user = map_user_row_to_user(row, row["role_names"] or ())
        if not user.is_active:
            raise HTTPException(401, _REFUSED)
        return user.id

    return _asyncpg_app(current_user, pools)


# Kavex's session read (its columns: the session, its user, the organisation's state, the role
# names) keyed by the session alone: the one primary key.
_SESSION_BY_ID = PreparedRead(
    select(*SESSION_WITH_USER.statement.selected_columns)  # type: ignore[attr-defined]
    .select_from(SessionModel)
    .join(UserModel, UserModel.id == SessionModel.user_id)
    .join(OrganizationModel, OrganizationModel.id == UserModel.organization_id)
    .where(SessionModel.id == bindparam("session_id"))
)


def _limit_app() -> FastAPI:
    """The least a check can do and still see a revocation: the bearer value is the session's
    id (no token to decode), read with its user in one primary-key statement on a bare asyncpg
    pool, the row's own values judged, no record built."""
    org_id = os.environ[ENV_ORG]
    sql, _ = _SESSION_BY_ID.sql(asyncpg_dialect())
    pools: list[asyncpg.Pool] = []

    async def current_user(authorization: str | None = Header(default=None)) -> str:
        scheme, _, session_id = (authorization or "").partition(" ")
        if scheme.lower() != "bearer" or not session_id:
            raise HTTPException(401, "Missing or invalid authorization header")
        row = await pools[0].fetchrow(sql, session_id)
        if (
            row is None
            or row["session_is_revoked"]
            or row["session_expires_at"] < utcnow_naive()
            or not row["is_active"]
            or row["organization_id"] != org_id
            or not row["organization_is_active"]
        ):
            raise HTTPException(401, _REFUSED)
        user_id: str = row["id"]
        return user_id

    return _asyncpg_app(current_user, pools)


def _session_gateway() -> IAMGateway:
    provider = Provider(_config())
    return IAMGateway(user_store=provider, session_provider=provider)


def kavex_app(build_gateway: Callable[[], IAMGateway]) -> FastAPI:
    """An app whose lifespan builds the gateway, initialises it and registers it for the
    dependencies, as the documentation's services do."""

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        gateway = build_gateway()
        await gateway.initialize()
        set_iam_gateway(gateway, os.environ[ENV_ORG])
        try:
            yield
        finally:
            reset_global_state()
            await gateway.close()

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)
    return app


def guarded_app(
    user: bool, permission: bool, build_gateway: Callable[[], IAMGateway] = _session_gateway
) -> FastAPI:
    """The route behind ``get_current_user`` (``user``), ``require_permission``, or both."""
    app = kavex_app(build_gateway)
    guards = [Depends(require_permission(PERMISSION))] if permission else []
    if user:

        @app.get(PATH, dependencies=guards)
        async def me(user: User = Depends(get_current_user)) -> dict[str, str]:
            return {"id": user.id}

    else:

        @app.get(PATH, dependencies=guards)
        async def permitted() -> dict[str, str]:
            return {"id": PERMISSION}

    return app


_BUILDERS: dict[str, Callable[[], FastAPI]] = {
    "bare": bare_app,
    "limit": _limit_app,
    "hand": hand_written_app,
    "lean": _lean_app,
    "guard": lambda: guarded_app(user=True, permission=False),
    "permission": lambda: guarded_app(user=False, permission=True),
    "both": lambda: guarded_app(user=True, permission=True),
}


# The run


def run(database_url: str) -> None:
    secret_key = secrets.token_urlsafe(32)
    env = dict(os.environ, **{ENV_URL: database_url, ENV_SECRET: secret_key})
    config = NativeConfig(
        database_url=database_url, secret_key=secret_key, enable_third_party_provider=False
    )
    org_id, token = asyncio.run(permitted_session(config, PERMISSION))
    env[ENV_ORG] = org_id
    # The limit road is sent the session's own id: what it reads by.
    credentials = {name: token for name, _ in APPS}
    credentials[LIMIT] = decode_access_token(token, secret_key)["jti"]
    servers = {name: web_load.start("bench.fastapi_guard", name, env) for name, _ in APPS}
    with web_load.serving(servers):
        roads = [
            web_load.Road(
                name,
                label,
                servers[name].base_url + PATH,
                {"Authorization": f"Bearer {credentials[name]}"},
            )
            for name, label in APPS
        ]
        for road in roads:
            web_load.wait_until_serving(road.url, road.headers, servers[road.name].process)
        best, load = web_load.best_of_rounds(roads, ROUNDS)
    limit = best[LIMIT].rate
    web_load.print_figures(
        roads,
        best,
        BASELINE,
        f"{load}, {web_load.DURATION_S} s after a {web_load.WARM_UP_S} s warm-up, best of "
        f"{ROUNDS} rounds, apps taking turns",
        extra=lambda road: f" {best[road.name].rate / limit:>11.2f}x",
        extra_heading=f" {'x ' + LIMIT:>12}",
    )
    for name, peer, least in HELD_TO:
        ratio = best[name].rate / best[peer].rate
        print(f"{name} / {peer}: {ratio:.2f}x (held to at least {least:.2f}x)")
    for name in TAIL_HELD:
        ratio = best[name].p99_ms / best[BASELINE].p99_ms
        print(f"{name} p99 / {BASELINE} p99: {ratio:.2f}x (held to at most 1.00x)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", choices=sorted(_BUILDERS), help=argparse.SUPPRESS)
    parser.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        web_load.serve_asgi(_BUILDERS[options.serve](), options.fd)
        return
    with throwaway_database() as url:
        run(url)


if __name__ == "__main__":
    main()
