"""Each guarded road as a service runs it: its own uvicorn process, a pool as large as the load's
concurrency, loaded at 32 and at 128 connections.

Five applications answer one route each: a bare route that checks nothing and reads nothing,
whose tail is the server's own (held to nothing); a hand-written dependency (a PyJWT decode and
one ``SELECT ... JOIN`` through SQLAlchemy async, ``bench.fastapi_guard``'s), the baseline;
``GET /me`` behind ``kavex.fastapi.get_current_user``; the same behind ``require_permission``
and ``get_current_user``; and the agent road, ``GET /agent/reports`` behind
``require_agent_scope`` and ``get_current_agent`` with a delegation token. The Kavex apps build
their gateway over ``NativeProvider`` in the lifespan and ``initialize()`` it, as the
documentation's services do. Every app has a pool of as many connections as the load has
(``pool_size`` for the load, ``max_overflow=0``), at most ``MOST_POOL`` (PostgreSQL's default
allows 100 connections).

One turn starts an app's own process (one uvicorn worker, no access log) on a core of its own,
warms it, loads it with wrk (two threads on two other cores) for ``DURATION_S`` seconds and
stops it; PostgreSQL and this process keep to the remaining cores, so neither the load nor the
database takes the app's core mid-request, as on a service loaded from other machines (on
fewer than four cores everything shares them); the apps take turns at each concurrency, for
``ROUNDS`` rounds. Inside each server the collector's collections by generation and their time
are counted (``bench.collector``) over the timed load. Printed per concurrency: the median and
the spread (least to most) over the rounds of the requests per second, p50, p90, p99 and the
slowest request, the ratio of the rate to the hand-written check's of the same round, and the
collector's work per 1,000 requests; then what the roads are held to, each the median over the
rounds of that round's own ratio (its turns next to each other).

``--freeze`` serves every app, the baseline too, with ``gc.collect(); gc.freeze()`` at the end
of its start, as the deployment advice of the documentation has it.

Works on a throw-away database on the server the test suite would use, dropped at the end.

    .venv/bin/python -m bench.services [--rounds N] [--freeze]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import secrets
import statistics
from collections.abc import AsyncIterator, Callable, Sequence
from contextlib import asynccontextmanager
from typing import Any, NamedTuple

from fastapi import Depends, FastAPI

from bench import collector, fastapi_guard, web_load
from bench.sessions import permitted_session
from bench.throwaway import throwaway_database
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.fastapi import get_current_agent, require_agent_scope
from kavex.providers.native import NativeConfig, NativeProvider
from kavex.providers.native.utils import decode_access_token

CONNECTIONS = (32, 128)
MOST_POOL = 64
ROUNDS = 5
PERMISSION = fastapi_guard.PERMISSION
AGENT_PATH = "/agent/reports"

# Name, label and path of each app; "hand" is the baseline.
APPS = [
    ("bare", "a bare route (no check, no database)", fastapi_guard.PATH),
    ("hand", "hand-written (PyJWT + one SELECT ... JOIN)", fastapi_guard.PATH),
    ("user", "get_current_user", fastapi_guard.PATH),
    ("permission", "get_current_user + require_permission", fastapi_guard.PATH),
    ("agent", "require_agent_scope + get_current_agent", AGENT_PATH),
]
BASELINE = "hand"
# Held to nothing: the tail of a route that does no work shows the server's own.
REFERENCE = "bare"
ROADS = ("user", "permission", "agent")
# What the roads are held to: (road, its peer, the least ratio of their rates).
RATES_HELD = [("permission", BASELINE, 1.2), ("agent", "permission", 0.8)]
# Each Kavex road's p99: at most the baseline's, and at most this many times its own p50.
MOST_P99_OVER_P50 = 1.5

_ENV_FREEZE = "KAVEX_BENCH_FREEZE"


# The apps


def _gateway(config: NativeConfig) -> IAMGateway:
    """A gateway over the native store in the slots the roads (and their seeding) use."""
    provider = NativeProvider(config)
    return IAMGateway(
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        agent_provider=provider,
    )


def _service_gateway() -> IAMGateway:
    """The gateway of a service on the native store, its pool the benchmark's."""
    return _gateway(
        NativeConfig(
            database_url=os.environ[fastapi_guard.ENV_URL],
            secret_key=os.environ[fastapi_guard.ENV_SECRET],
            pool_size=fastapi_guard.pool_size(),
            max_overflow=0,
            enable_audit_log=False,
            enable_third_party_provider=False,
        )
    )


def _agent_app() -> FastAPI:
    app = fastapi_guard.kavex_app(_service_gateway)

    @app.get(AGENT_PATH, dependencies=[Depends(require_agent_scope(PERMISSION))])
    async def reports(agent: AgentIdentity = Depends(get_current_agent)) -> dict[str, str]:
        return {"agent": agent.name}

    return app


_BUILDERS: dict[str, Callable[[], FastAPI]] = {
    "bare": fastapi_guard.bare_app,
    "hand": fastapi_guard.hand_written_app,
    "user": lambda: fastapi_guard.guarded_app(True, False, _service_gateway),
    "permission": lambda: fastapi_guard.guarded_app(True, True, _service_gateway),
    "agent": _agent_app,
}


def _frozen_after_start(app: FastAPI) -> None:
    """``gc.collect(); gc.freeze()`` once the app's lifespan has started it."""
    started = app.router.lifespan_context

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[Any]:
        async with started(app) as state:
            gc.collect()
            gc.freeze()
            yield state

    app.router.lifespan_context = lifespan


def _serve(name: str, fd: int) -> None:
    collector.install()
    app = _BUILDERS[name]()
    collector.add_route(app)
    if os.environ.get(_ENV_FREEZE):
        _frozen_after_start(app)
    web_load.serve_asgi(app, fd)


# What the run needs in the store


async def _delegation_token(config: NativeConfig, org_id: str, token: str) -> str:
    """A delegation token of ``PERMISSION`` from the user of ``token`` to a new agent of hers."""
    gateway = _gateway(config)
    try:
        await gateway.initialize()
        user_id = decode_access_token(token, config.secret_key)["sub"]
        agent = (
            await gateway.register_agent(
                AgentRegistration(
                    name="bench-summariser",
                    agent_type=AgentType.WORKER,
                    owner_user_id=user_id,
                    operator_org_id=org_id,
                    allowed_scopes=[PERMISSION],
                )
            )
        ).unwrap()
        delegated = await gateway.delegate_to_agent(
            principal_token=token,
            agent_id=agent.id,
            task=TaskContext(id="bench", purpose="Load the agent road"),
            scope=DelegationScope(scopes=[PERMISSION], expires_in_seconds=3600),
            principal_scope=DelegationScope(scopes=[PERMISSION]),
        )
        return delegated.unwrap().token
    finally:
        await gateway.close()


# The run


class Turn(NamedTuple):
    figures: web_load.Figures
    work: collector.Work


def _turn(
    load: web_load.Load,
    name: str,
    path: str,
    headers: web_load.Headers,
    env: dict[str, str],
    connections: int,
    cores: web_load.Cores | None,
) -> Turn:
    """One app's own process started, warmed, loaded and stopped."""
    app_cores, load_cores = (cores.app, cores.load) if cores else (None, None)
    served = web_load.start("bench.services", name, env, app_cores)
    with web_load.serving({name: served}):
        url = served.base_url + path
        web_load.wait_until_serving(url, headers, served.process)
        load(url, headers, web_load.WARM_UP_S, connections, load_cores)
        before = collector.read(served.base_url)
        figures = load(url, headers, web_load.DURATION_S, connections, load_cores)
        after = collector.read(served.base_url)
    return Turn(figures, collector.Work.between(before, after, figures.requests))


def _spread(values: Sequence[float], form: str) -> str:
    """The median, and the least and most in brackets when there are several."""
    middle = format(statistics.median(values), form)
    if len(values) == 1:
        return middle
    return f"{middle} ({format(min(values), form)}-{format(max(values), form)})"


def _print_table(connections: int, turns: dict[str, list[Turn]]) -> None:
    base = turns[BASELINE]
    print(f"\n{connections} connections, a pool of {min(connections, MOST_POOL)} in each app")
    rows = [
        (
            "road",
            "requests/s",
            "p50 ms",
            "p90 ms",
            "p99 ms",
            "max ms",
            "x " + BASELINE,
            "gen0/1/2 per 1k",
            "gc ms per 1k",
            "tracked",
        )
    ]
    for name, label, _ in APPS:
        mine = turns[name]
        figures = [turn.figures for turn in mine]
        works = [turn.work for turn in mine]
        generations = "/".join(
            f"{statistics.median(work.by_generation[g] for work in works):.1f}"
            for g in range(collector.GENERATIONS)
        )
        rows.append(
            (
                label,
                _spread([f.rate for f in figures], ".0f"),
                _spread([f.p50_ms for f in figures], ".1f"),
                _spread([f.p90_ms for f in figures], ".1f"),
                _spread([f.p99_ms for f in figures], ".1f"),
                _spread([f.max_ms for f in figures], ".0f"),
                _spread(
                    [t.figures.rate / b.figures.rate for t, b in zip(mine, base, strict=True)],
                    ".2f",
                ),
                generations,
                _spread([work.ms for work in works], ".1f"),
                f"{statistics.median(work.tracked for work in works):.0f}",
            )
        )
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    for row in rows:
        print(
            "  ".join(
                cell.ljust(width) if column == 0 else cell.rjust(width)
                for column, (cell, width) in enumerate(zip(row, widths, strict=True))
            )
        )


def _ratio(
    mine: list[Turn],
    peer: list[Turn],
    of: Callable[[web_load.Figures], float],
    over: Callable[[web_load.Figures], float] | None = None,
) -> float:
    """The median over the rounds of ``of`` a turn of ``mine`` over ``over`` (else ``of``) the
    turn of ``peer`` of the same round: turns taken next to each other share the machine's
    state of the moment, which a ratio of medians over all rounds mixes up."""
    below = over or of
    return statistics.median(
        of(turn.figures) / below(other.figures) for turn, other in zip(mine, peer, strict=True)
    )


def _p99(figures: web_load.Figures) -> float:
    return figures.p99_ms


def _p50(figures: web_load.Figures) -> float:
    return figures.p50_ms


def _rate(figures: web_load.Figures) -> float:
    return figures.rate


def _print_held(results: dict[int, dict[str, list[Turn]]]) -> None:
    print("\nmedians over the rounds of each round's ratios")
    for connections, turns in results.items():
        bare = turns[REFERENCE]
        print(
            f"{connections} connections, {REFERENCE}: p99 {_ratio(bare, bare, _p99, _p50):.2f}x "
            "its own p50 (the server's own tail, held to nothing)"
        )
        for name in ROADS:
            mine = turns[name]
            print(
                f"{connections} connections, {name}: p99 "
                f"{_ratio(mine, turns[BASELINE], _p99):.2f}x the {BASELINE} check's (held to at "
                f"most 1.00x), {_ratio(mine, mine, _p99, _p50):.2f}x its own p50 (held to at "
                f"most {MOST_P99_OVER_P50:.2f}x)"
            )
        for name, peer, least in RATES_HELD:
            print(
                f"{connections} connections, {name} / {peer}: "
                f"{_ratio(turns[name], turns[peer], _rate):.2f}x (held to at least {least:.2f}x)"
            )


def _placement(cores: web_load.Cores | None) -> str:
    if cores is None:
        return "every process on every core"
    return (
        f"the app on core {_cores_text(cores.app)}, wrk on {_cores_text(cores.load)}, "
        f"PostgreSQL and the rest on {_cores_text(cores.rest)}"
    )


def _cores_text(cores: frozenset[int]) -> str:
    return ",".join(str(core) for core in sorted(cores))


def run(database_url: str, rounds: int, freeze: bool, cores: web_load.Cores | None = None) -> None:
    secret_key = secrets.token_urlsafe(32)
    config = NativeConfig(
        database_url=database_url, secret_key=secret_key, enable_third_party_provider=False
    )
    org_id, token = asyncio.run(permitted_session(config, PERMISSION))
    delegation = asyncio.run(_delegation_token(config, org_id, token))
    headers = {name: {"Authorization": f"Bearer {token}"} for name, _, _ in APPS}
    headers["agent"] = {"X-Delegation-Token": delegation}
    env = dict(
        os.environ,
        **{
            fastapi_guard.ENV_URL: database_url,
            fastapi_guard.ENV_SECRET: secret_key,
            fastapi_guard.ENV_ORG: org_id,
        },
    )
    if freeze:
        env[_ENV_FREEZE] = "1"
    load, generator = web_load.generator()
    print(
        f"{generator}; each app in its own uvicorn worker, {web_load.DURATION_S} s after a "
        f"{web_load.WARM_UP_S} s warm-up, {rounds} rounds, apps taking turns"
        f"{', gc.freeze() after each start' if freeze else ''}; {_placement(cores)}; "
        "load average at start " + " ".join(f"{value:.1f}" for value in os.getloadavg())
    )
    results: dict[int, dict[str, list[Turn]]] = {
        connections: {name: [] for name, _, _ in APPS} for connections in CONNECTIONS
    }
    for _ in range(rounds):
        for connections in CONNECTIONS:
            pooled = dict(env, **{fastapi_guard.ENV_POOL_SIZE: str(min(connections, MOST_POOL))})
            for name, _, path in APPS:
                results[connections][name].append(
                    _turn(load, name, path, headers[name], pooled, connections, cores)
                )
    print("load average at the end " + " ".join(f"{value:.1f}" for value in os.getloadavg()))
    print("medians over the rounds, least to most in brackets")
    for connections, turns in results.items():
        _print_table(connections, turns)
    _print_held(results)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=ROUNDS, help="rounds of turns")
    parser.add_argument(
        "--freeze", action="store_true", help="gc.freeze() at the end of every app's start"
    )
    parser.add_argument("--serve", choices=sorted(_BUILDERS), help=argparse.SUPPRESS)
    parser.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        _serve(options.serve, options.fd)
        return
    cores = web_load.cores_apart()
    if cores is not None:
        os.sched_setaffinity(0, cores.rest)  # the database server started next keeps to them
    with throwaway_database() as url:
        run(url, options.rounds, options.freeze, cores)


if __name__ == "__main__":
    main()
