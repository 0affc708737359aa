"""The agent road of ``examples/agents.py`` against the session road of the same app.

The documented agents example (the FastAPI service of ``examples/fastapi_app.py`` with its DPoP
and agent routes, on the native store, its settings from the environment as the documentation sets
them) is served by uvicorn, one worker, on a free loopback port. A user holding
``reports:read`` is seeded with a session; its summariser agent is registered and given a
delegation token through the app's own ``POST /agents/summariser``. Then wrk loads, taking
turns, best of ``ROUNDS`` rounds:

- the session road: ``GET /reports`` behind ``require_permission`` with the user's token;
- the agent road: ``GET /agent/reports`` behind ``require_agent_scope`` and
  ``get_current_agent`` with the delegation token.

During each timed load a sampler reads ``pg_stat_activity`` every millisecond and keeps the
most connections of the app's database seen "idle in transaction" at once. Afterwards each
road's statements per request are counted inside the server (``bench.statement_count``) over
requests sent one after another, the app warm. Printed: requests per second, latencies, the
ratio to the session road, statements per request and that maximum.

Works on a throw-away database on the server the test suite would use, dropped at the end.

    .venv/bin/python -m bench.agents
"""

from __future__ import annotations

import argparse
import asyncio
import json
import threading
import urllib.request
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import psycopg2
from sqlalchemy.engine import make_url

from bench import statement_count, web_load
from bench.sessions import example_settings, permitted_session
from bench.throwaway import throwaway_database

ROUNDS = 2
ORGANIZATION = "default"  # the example's organisation, made by its first start
PERMISSION = "reports:read"
SAMPLE_EVERY_S = 0.001
# The ratio and bounds the agent road is held to.
LEAST_RATIO = 0.8
MOST_STATEMENTS = 3
MOST_IDLE_IN_TRANSACTION = 0

ROADS = [
    ("session", "session road: GET /reports (require_permission)", "/reports"),
    ("agent", "agent road: GET /agent/reports (agent scope + agent)", "/agent/reports"),
]
BASELINE = "session"


def _serve(fd: int) -> None:
    """The example app, counting its statements, with the count at a route of its own."""
    statement_count.install()
    from examples.agents import app

    @app.get(statement_count.COUNT_PATH, include_in_schema=False)
    async def statements() -> dict[str, int]:
        return {"statements": statement_count.statements()}

    web_load.serve_asgi(app, fd)


# What the run needs in the store


def _delegation_token(base_url: str, token: str) -> str:
    request = urllib.request.Request(
        base_url + "/agents/summariser",
        method="POST",
        headers={"Authorization": f"Bearer {token}"},
    )
    with urllib.request.urlopen(request, timeout=30) as response:
        body: dict[str, Any] = json.load(response)
    return str(body["delegation_token"])


# Idle in transaction


class IdleInTransaction:
    """Samples, in a thread, how many connections of one database are idle in a transaction;
    keeps the most seen at once."""

    QUERY = (
        "SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND state = 'idle in transaction'"
    )

    def __init__(self, database_url: str) -> None:
        url = make_url(database_url)
        self._database = url.database
        # The sampler's own connection is on another database, so it never counts itself.
        self._dsn = url.set(drivername="postgresql", database="postgres").render_as_string(False)
        self.most: dict[str, int] = {}

    @contextmanager
    def sampling(self, road: web_load.Road) -> Iterator[None]:
        stop = threading.Event()
        seen = [0]

        def sample() -> None:
            connection = psycopg2.connect(self._dsn)
            connection.autocommit = True
            try:
                with connection.cursor() as cursor:
                    while not stop.wait(SAMPLE_EVERY_S):
                        cursor.execute(self.QUERY, (self._database,))
                        seen[0] = max(seen[0], cursor.fetchone()[0])
            finally:
                connection.close()

        sampler = threading.Thread(target=sample, name="idle-in-transaction", daemon=True)
        sampler.start()
        try:
            yield
        finally:
            stop.set()
            sampler.join()
            self.most[road.name] = max(self.most.get(road.name, 0), seen[0])


# The run


def run(database_url: str) -> None:
    env, config = example_settings(database_url)
    served = web_load.start("bench.agents", "app", env)
    sampler = IdleInTransaction(database_url)
    with web_load.serving({"app": served}):
        web_load.wait_until_serving(served.base_url + "/openapi.json", {}, served.process)
        _, token = asyncio.run(permitted_session(config, PERMISSION, ORGANIZATION))
        headers = {
            "session": {"Authorization": f"Bearer {token}"},
            "agent": {"X-Delegation-Token": _delegation_token(served.base_url, token)},
        }
        roads = [
            web_load.Road(name, label, served.base_url + path, headers[name])
            for name, label, path in ROADS
        ]
        for road in roads:
            web_load.wait_until_serving(road.url, road.headers, served.process)
        best, load = web_load.best_of_rounds(roads, ROUNDS, around=sampler.sampling)
        statements = {
            road.name: statement_count.per_request(served.base_url, path, road.headers)
            for road, (_, _, path) in zip(roads, ROADS, strict=True)
        }

    def extra(road: web_load.Road) -> str:
        return f" {statements[road.name]:>11.1f} {sampler.most[road.name]:>9}"

    web_load.print_figures(
        roads,
        best,
        BASELINE,
        f"{load}, one uvicorn worker, {web_load.DURATION_S} s after a {web_load.WARM_UP_S} s "
        f"warm-up, best of {ROUNDS} rounds, roads taking turns",
        extra=extra,
        extra_heading=f" {'statements':>11} {'idle in tx':>9}",
    )
    ratio = best["agent"].rate / best[BASELINE].rate
    print(
        f"agent / session: {ratio:.2f}x (held to at least {LEAST_RATIO:.2f}x); "
        f"{statements['agent']:.1f} statements per agent request (at most {MOST_STATEMENTS}); "
        f"at most {sampler.most['agent']} connections idle in transaction at once "
        f"(held to {MOST_IDLE_IN_TRANSACTION})"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", choices=["app"], help=argparse.SUPPRESS)
    parser.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        _serve(options.fd)
        return
    with throwaway_database() as url:
        run(url)


if __name__ == "__main__":
    main()
