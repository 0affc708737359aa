"""Requests per second of one FastAPI route behind each guard, every app served by uvicorn.

Four applications answer ``GET /me``: a bare route, a route behind a dependency written by
hand (a PyJWT decode and one ``SELECT ... JOIN`` of session and user through SQLAlchemy async
Core, on a pool as large as the load's connections), the same route behind
``kavex.fastapi.get_current_user`` on a native provider, and behind ``get_current_user`` with
``require_permission``. Each runs in its own process under uvicorn (one worker, no access log)
on a free loopback port and is loaded by wrk with ``CONNECTIONS`` connections: a warm-up, then
``DURATION_S`` seconds, the apps taking turns, best of ``ROUNDS`` rounds. Printed for each: the
requests per second, the median and 99th-percentile latency and the ratio to the hand-written
dependency.

Without wrk (Debian: ``apt-get install -y wrk``) the load comes from a generator of several
processes instead, whose own ceiling shows as the bare route's figure; the bench installs
nothing itself. Works on a throw-away database on the server the test suite would use,
dropped at the end.

    .venv/bin/python -m bench.fastapi_guard
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import re
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Any, NamedTuple

import jwt
import uvicorn
from fastapi import Depends, FastAPI, Header, HTTPException
from sqlalchemy import bindparam, select
from sqlalchemy.ext.asyncio import create_async_engine

from bench.sessions import Provider
from bench.throwaway import throwaway_database
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User
from kavex.fastapi import (
    add_exception_handlers,
    get_current_user,
    require_permission,
    set_iam_gateway,
)
from kavex.fastapi.dependencies import reset_global_state
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.models import SessionModel, UserModel
from kavex.providers.native.utils import utcnow_naive
from tests.support.native_store import add_organization, grant

CONNECTIONS = 32
WRK_THREADS = 4
WARM_UP_S = 2
DURATION_S = 10
ROUNDS = 2
PERMISSION = "reports:read"
PATH = "/me"

# Name and label of each app; "hand" is the baseline.
APPS = [
    ("bare", "a bare route (no check)"),
    ("hand", "a hand-written dependency (PyJWT + one SELECT ... JOIN, Core)"),
    ("guard", "kavex.fastapi.get_current_user (native provider)"),
    ("permission", "get_current_user + require_permission"),
]
BASELINE = "hand"

_ENV_URL = "KAVEX_BENCH_DATABASE_URL"
_ENV_SECRET = "KAVEX_BENCH_SECRET_KEY"
_ENV_ORG = "KAVEX_BENCH_ORG_ID"


class Figures(NamedTuple):
    rate: float
    p50_ms: float
    p99_ms: float


# The apps


def _config() -> NativeConfig:
    return NativeConfig(
        database_url=os.environ[_ENV_URL],
        secret_key=os.environ[_ENV_SECRET],
        enable_third_party_provider=False,
        pool_size=CONNECTIONS,
        max_overflow=0,
    )


def _bare_app() -> FastAPI:
    app = FastAPI()

    @app.get(PATH)
    async def me() -> dict[str, str]:
        return {"id": "anonymous"}

    return app


def _hand_written_app() -> FastAPI:
    """What a service would write by hand: decode, then one statement for session and user."""
    secret_key, org_id = os.environ[_ENV_SECRET], os.environ[_ENV_ORG]
    engine = create_async_engine(
        os.environ[_ENV_URL],
        pool_size=CONNECTIONS,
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
        scheme, _, token = (authorization or "").partition(" ")
        if scheme.lower() != "bearer" or not token:
            raise HTTPException(401, "Missing or invalid authorization header")
        try:
            claims = jwt.decode(token, secret_key, algorithms=["HS256"])
        except jwt.PyJWTError as exc:
            raise HTTPException(401, "Session not found or invalid") from exc
        async with engine.connect() as connection:
            row = (
                await connection.execute(statement, {"jti": claims["jti"], "org": org_id})
            ).first()
        if row is None or row.is_revoked or row.expires_at < utcnow_naive() or not row.is_active:
            raise HTTPException(401, "Session not found or invalid")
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


def _guarded_app(with_permission: bool) -> FastAPI:
    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        provider = Provider(_config())
        gateway = IAMGateway(user_store=provider, session_provider=provider)
        await gateway.initialize()
        set_iam_gateway(gateway, os.environ[_ENV_ORG])
        try:
            yield
        finally:
            reset_global_state()
            await gateway.close()

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)
    guards = [Depends(require_permission(PERMISSION))] if with_permission else []

    @app.get(PATH, dependencies=guards)
    async def me(user: User = Depends(get_current_user)) -> dict[str, str]:
        return {"id": user.id}

    return app


_BUILDERS: dict[str, Callable[[], FastAPI]] = {
    "bare": _bare_app,
    "hand": _hand_written_app,
    "guard": lambda: _guarded_app(with_permission=False),
    "permission": lambda: _guarded_app(with_permission=True),
}


def _serve(name: str, fd: int) -> None:
    """Run in the app's own process: uvicorn, one worker, on the socket the parent bound."""
    sock = socket.socket(fileno=fd)
    config = uvicorn.Config(
        _BUILDERS[name](), log_config=None, log_level="warning", access_log=False, lifespan="on"
    )
    uvicorn.Server(config).run(sockets=[sock])


# The load


_WRK_LATENCY = re.compile(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", re.MULTILINE)
_WRK_RATE = re.compile(r"^Requests/sec:\s+([\d.]+)", re.MULTILINE)
_TO_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def _wrk(url: str, token: str, seconds: int) -> Figures:
    run = subprocess.run(
        [
            "wrk",
            f"-t{WRK_THREADS}",
            f"-c{CONNECTIONS}",
            f"-d{seconds}s",
            "--latency",
            "-H",
            f"Authorization: Bearer {token}",
            url,
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    if "Non-2xx" in run.stdout:
        raise SystemExit(f"{url} answered errors under load:\n{run.stdout}")
    latencies = {
        pct: float(value) * _TO_MS[unit] for pct, value, unit in _WRK_LATENCY.findall(run.stdout)
    }
    rate = _WRK_RATE.search(run.stdout)
    if rate is None or set(latencies) != {"50", "99"}:
        raise SystemExit(f"wrk's output was not understood:\n{run.stdout}")
    return Figures(float(rate.group(1)), latencies["50"], latencies["99"])


_GENERATOR_PROCESSES = 4


def _generator_process(args: tuple[str, int, str, float, int]) -> tuple[int, list[float]]:
    host, port, token, seconds, connections = args
    request = (
        f"GET {PATH} HTTP/1.1\r\nHost: {host}:{port}\r\nAuthorization: Bearer {token}\r\n\r\n"
    ).encode()

    async def connection(deadline: float, latencies: list[float]) -> None:
        reader, writer = await asyncio.open_connection(host, port)
        try:
            while time.perf_counter() < deadline:
                start = time.perf_counter()
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                if not head.startswith(b"HTTP/1.1 200"):
                    raise SystemExit(f"the app answered {head.splitlines()[0]!r} under load")
                length = re.search(rb"content-length: (\d+)", head, re.IGNORECASE)
                await reader.readexactly(int(length.group(1)) if length else 0)
                latencies.append(time.perf_counter() - start)
        finally:
            writer.close()

    async def run() -> list[float]:
        latencies: list[float] = []
        deadline = time.perf_counter() + seconds
        await asyncio.gather(*(connection(deadline, latencies) for _ in range(connections)))
        return latencies

    latencies = asyncio.run(run())
    return len(latencies), latencies


def _generate(url: str, token: str, seconds: int) -> Figures:
    """Load from several processes of keep-alive connections, for machines without wrk."""
    host_port = url.split("//", 1)[1].split("/", 1)[0]
    host, port = host_port.rsplit(":", 1)
    share = CONNECTIONS // _GENERATOR_PROCESSES
    with multiprocessing.get_context("spawn").Pool(_GENERATOR_PROCESSES) as pool:
        parts = pool.map(
            _generator_process,
            [(host, int(port), token, float(seconds), share)] * _GENERATOR_PROCESSES,
        )
    latencies = sorted(latency for _, part in parts for latency in part)
    cut = statistics.quantiles(latencies, n=100)
    return Figures(len(latencies) / seconds, cut[49] * 1000, cut[98] * 1000)


# The run


async def _seed(config: NativeConfig) -> tuple[str, str]:
    """An organisation, a user in it holding the permission through its role, and a token."""
    provider = Provider(config)
    try:
        await provider.initialize()
        org_id = await add_organization(provider)
        user = await provider.create_user(UserCreateInput(roles=["org_admin"]), org_id)
        await grant(provider, PERMISSION, role="org_admin")
        token = (await provider.create_session(user, org_id)).access_token
        return org_id, token
    finally:
        await provider.close()


def _start(name: str, env: dict[str, str]) -> tuple[subprocess.Popen[bytes], str]:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    process = subprocess.Popen(
        [sys.executable, "-m", "bench.fastapi_guard", "--serve", name, "--fd", str(sock.fileno())],
        env=env,
        pass_fds=[sock.fileno()],
    )
    url = f"http://127.0.0.1:{sock.getsockname()[1]}{PATH}"
    sock.close()
    return process, url


def _wait_until_serving(url: str, token: str, process: subprocess.Popen[bytes]) -> None:
    deadline = time.monotonic() + 30
    request = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"})
    while True:
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                if response.status == 200:
                    return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"the app at {url} did not start")
        time.sleep(0.2)


def run(database_url: str) -> None:
    secret_key = secrets.token_urlsafe(32)
    env = dict(os.environ, **{_ENV_URL: database_url, _ENV_SECRET: secret_key})
    config = NativeConfig(
        database_url=database_url, secret_key=secret_key, enable_third_party_provider=False
    )
    org_id, token = asyncio.run(_seed(config))
    env[_ENV_ORG] = org_id
    if shutil.which("wrk"):
        load, generator = _wrk, "wrk"
    else:
        print(
            "wrk is not installed (Debian: apt-get install -y wrk); the load comes from "
            f"{_GENERATOR_PROCESSES} Python processes instead, whose own ceiling is the bare "
            "route's figure below."
        )
        load, generator = _generate, "Python load generator"
    servers = {name: _start(name, env) for name, _ in APPS}
    try:
        for process, url in servers.values():
            _wait_until_serving(url, token, process)
        best: dict[str, Figures] = {}
        for _ in range(ROUNDS):
            for name, _ in APPS:
                url = servers[name][1]
                load(url, token, WARM_UP_S)
                figures = load(url, token, DURATION_S)
                if name not in best or figures.rate > best[name].rate:
                    best[name] = figures
    finally:
        for process, _ in servers.values():
            process.terminate()
        for process, _ in servers.values():
            process.wait(timeout=10)
    print(
        f"{generator}, {CONNECTIONS} connections, {DURATION_S} s after a {WARM_UP_S} s warm-up, "
        f"best of {ROUNDS} rounds, apps taking turns"
    )
    baseline = best[BASELINE].rate
    print(f"{'route':<64} {'requests/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'x by hand':>10}")
    for name, label in APPS:
        figures = best[name]
        print(
            f"{label:<64} {figures.rate:>10.0f} {figures.p50_ms:>8.2f} {figures.p99_ms:>8.2f}"
            f" {figures.rate / baseline:>9.2f}x"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", choices=sorted(_BUILDERS), help=argparse.SUPPRESS)
    parser.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        _serve(options.serve, options.fd)
        return
    with throwaway_database() as url:
        run(url)


if __name__ == "__main__":
    main()
