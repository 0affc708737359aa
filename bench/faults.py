"""What a service behind Kavex sees when its database misbehaves, and when it is stopped:
the documented Django example under the servers the documentation names, on a private PostgreSQL
cluster, with the example's own settings (no time limit set in the environment).

- shutdown: eight clients call a route with a key that lacks its scope (each refusal is a
  permission-denied audit event); after two seconds the server gets SIGTERM while they go on.
  Lost = refusals answered minus events stored once the server has ended.
- lock: ``kavex.sessions`` is locked for ``--lock-seconds`` while eight clients call a bearer
  route: the longest answer and the answers by status ("closed" for a connection closed
  without one).
- pool: ``kavex.sessions`` is locked for ``--lock-seconds`` while 24 clients on the bearer
  route hold the pool's connections; eight clients call the key route meanwhile: its answers
  and the longest.
- refusing: the server restarted as a standby that refuses every connection (SQLSTATE
  57P03) for ten seconds under load: the answers by status.

    .venv/bin/python bench/faults.py [--part shutdown,lock,pool,refusing] [--lock-seconds 35]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import httpx

# The suite's server helpers live with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tests.support import postgres
from tests.support.django_example_server import COMMANDS, serving
from tests.support.example_store import (
    Credentials,
    environment,
    make_credentials,
    new_key,
    stored_denials,
)
from tests.support.pg_locks import table_locked

ASGI = "examples.django_service.asgi:application"
WSGI = "examples.django_service.wsgi"
SERVERS: dict[str, tuple[str, list[str] | None]] = {
    "uvicorn": ("uvicorn", None),
    "uvicorn --workers 2": ("uvicorn", [ASGI, "--workers", "2"]),
    "gunicorn threaded": ("gunicorn", None),
    "gunicorn sync": ("gunicorn", ["--workers", "2", WSGI]),
    "gunicorn -k asgi": ("gunicorn", ["--workers", "2", "-k", "asgi", ASGI]),
    "gunicorn, uvicorn's worker": (
        "gunicorn",
        ["--workers", "2", "-k", "uvicorn_worker.UvicornWorker", ASGI],
    ),
}
PRELOADABLE = [
    "gunicorn threaded",
    "gunicorn sync",
    "gunicorn -k asgi",
    "gunicorn, uvicorn's worker",
]
UNDER_LOCK = ["uvicorn", "gunicorn threaded", "gunicorn sync"]


@dataclass
class Load:
    """Clients calling one route until stopped; what each call got and how long it took."""

    answers: list[tuple[str, float]] = field(default_factory=list)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def record(self, answer: str, seconds: float) -> None:
        with self._lock:
            self.answers.append((answer, seconds))

    def statuses(self) -> Counter[str]:
        return Counter(answer for answer, _ in self.answers)

    def longest(self) -> float:
        return max((seconds for _, seconds in self.answers), default=0.0)


@contextmanager
def load(base_url: str, path: str, headers: dict[str, str], clients: int) -> Iterator[Load]:
    """``clients`` threads calling ``path`` one request after another for the block."""
    done = Load()
    stop = threading.Event()

    def client() -> None:
        with httpx.Client(base_url=base_url, timeout=120) as http:
            while not stop.is_set():
                started = time.monotonic()
                try:
                    answer = str(
                        http.get(path, headers={"Host": "localhost", **headers}).status_code
                    )
                except httpx.TransportError as exc:
                    if stop.is_set() and isinstance(exc, httpx.ConnectError):
                        return  # the server has gone, as asked
                    answer = "timeout" if isinstance(exc, httpx.TimeoutException) else "closed"
                    time.sleep(0.05)
                done.record(answer, time.monotonic() - started)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for thread in threads:
        thread.start()
    try:
        yield done
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=150)


def shutdown_part(server: postgres.Server, env: dict[str, str], credentials: Credentials) -> None:
    print("SIGTERM under load: refusals answered, audit events stored, lost")
    cases = {**SERVERS}
    for name in PRELOADABLE:
        kind, arguments = SERVERS[name]
        cases[f"{name} --preload"] = (kind, ["--preload", *(arguments or COMMANDS[kind])])
    for name, (kind, arguments) in cases.items():
        key_id, key = asyncio.run(new_key([]))
        with serving(kind, env, arguments) as served:
            headers = {"X-API-Key": key}
            with load(served.base_url, "/api/status/", headers, clients=8) as calls:
                time.sleep(2)
                served.process.terminate()
                served.process.wait(timeout=120)
        answered = calls.statuses()["403"]
        stored = stored_denials(server, key_id)
        print(f"  {name:38} {answered:6} {stored:6} {answered - stored:6}")


def lock_part(
    server: postgres.Server, env: dict[str, str], credentials: Credentials, seconds: float
) -> None:
    print(f"kavex.sessions locked {seconds:g} s, 8 clients on /api/reports/")
    for name in UNDER_LOCK:
        kind, arguments = SERVERS[name]
        with serving(kind, env, arguments) as served:
            # The lock ends first, and the clients stop after it.
            with (
                load(served.base_url, "/api/reports/", credentials.bearer, clients=8) as calls,
                table_locked(server.dsn("postgres"), "kavex.sessions"),
            ):
                time.sleep(seconds)
        print(f"  {name:22} longest {calls.longest():6.1f} s  {dict(calls.statuses())}")


def pool_part(
    server: postgres.Server, env: dict[str, str], credentials: Credentials, seconds: float
) -> None:
    print(
        f"the pool used up for {seconds:g} s by 24 requests waiting on kavex.sessions;"
        " 8 clients on /api/status/"
    )
    for name in ["uvicorn", "gunicorn threaded"]:
        kind, _ = SERVERS[name]
        # One process with more threads than the pool has connections.
        arguments = None if kind == "uvicorn" else ["--workers", "1", "--threads", "40", WSGI]
        with serving(kind, env, arguments) as served:
            with (
                load(served.base_url, "/api/reports/", credentials.bearer, clients=24),
                table_locked(server.dsn("postgres"), "kavex.sessions") as lock,
            ):
                lock.wait_for_waiters(15, within=60)
                # Every key request sent while the pool is used up, however it ends.
                with load(served.base_url, "/api/status/", credentials.key, clients=8) as keys:
                    time.sleep(seconds)
            during = keys.answers
        longest = max((seconds for _, seconds in during), default=0.0)
        statuses = Counter(answer for answer, _ in during)
        print(f"  {name:22} longest {longest:6.1f} s  {dict(statuses)}")


def refusing_part(server: postgres.Server, env: dict[str, str], credentials: Credentials) -> None:
    print("the database refusing connections (57P03) for 10 s, 8 clients on each route")
    for name in ["uvicorn", "gunicorn threaded"]:
        kind, arguments = SERVERS[name]
        with serving(kind, env, arguments) as served:
            with (
                load(served.base_url, "/api/reports/", credentials.bearer, clients=8) as bearer,
                load(served.base_url, "/api/status/", credentials.key, clients=8) as keys,
            ):
                time.sleep(1)
                with server.starting_up():
                    started = len(bearer.answers), len(keys.answers)
                    time.sleep(10)
                    during = (
                        Counter(answer for answer, _ in bearer.answers[started[0] :]),
                        Counter(answer for answer, _ in keys.answers[started[1] :]),
                    )
                time.sleep(2)
        print(f"  {name:22} bearer {dict(during[0])}  key {dict(during[1])}")


PARTS: dict[str, Callable[..., None]] = {
    "shutdown": shutdown_part,
    "lock": lock_part,
    "pool": pool_part,
    "refusing": refusing_part,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--part", default=",".join(PARTS), help="comma-separated parts")
    parser.add_argument("--lock-seconds", type=float, default=35.0)
    args = parser.parse_args()
    server = postgres.acquire_own()
    try:
        env = environment(server)
        os.environ.update(env)  # for the gateway that seeds the store here
        credentials = asyncio.run(make_credentials())
        for part in args.part.split(","):
            if part in ("lock", "pool"):
                PARTS[part](server, env, credentials, args.lock_seconds)
            else:
                PARTS[part](server, env, credentials)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
