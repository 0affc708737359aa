"""The documented Django example under real servers while the database misbehaves, and as the
servers stop it: a database that refuses connections, a statement held up by a lock, a pool
used up, and a SIGTERM under each server the documentation names.

Every fault is answered 503 with the fixed body, in bounded time, never 401, 500 or a closed
connection; every audit event of an answered request is in the database once the server has
stopped. The example's database time limits are shortened through its environment.
"""

from __future__ import annotations

import asyncio
import secrets
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any

import httpx
import jwt
import pytest

from kavex.providers.native.utils import create_access_token
from tests.support import postgres
from tests.support.django_example_server import COMMANDS, Served, serving
from tests.support.example_store import (
    Credentials,
    environment,
    make_credentials,
    new_key,
    stored_denials,
)
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_outage import django_unavailable
from tests.support.pg_connections import connections_open, connections_opened, end_one
from tests.support.pg_locks import table_locked

pytestmark = pytest.mark.long

# Statements wait far longer than a request waits for a connection of the pool.
STATEMENT_TIMEOUT = "3"
POOL_TIMEOUT = "0.3"
# The default pool of the native store: 5 connections and 10 more on demand.
POOL_CONNECTIONS = 15
# gunicorn's threaded workers, as the documentation serves the example, in one process.
THREADED = ["--workers", "1", "--threads", "8", "examples.django_service.wsgi"]


@pytest.fixture(scope="module")
def example_environment(own_server: postgres.Server) -> Iterator[dict[str, str]]:
    """The documented variables on the private cluster, with short database time limits."""
    env = {
        **environment(own_server),
        "KAVEX_DATABASE_CONNECT_TIMEOUT": "2",
        "KAVEX_DATABASE_STATEMENT_TIMEOUT": STATEMENT_TIMEOUT,
        "KAVEX_DATABASE_POOL_TIMEOUT": POOL_TIMEOUT,
    }
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)  # for the gateway this process builds
        yield env


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(make_credentials())


def _arguments(server: str) -> list[str] | None:
    # One gunicorn worker with more threads than the pool has connections, so that one
    # process's requests can use the whole pool.
    if server == "gunicorn":
        return ["--workers", "1", "--threads", "32", "examples.django_service.wsgi"]
    return None


@pytest.fixture(scope="module", params=["uvicorn", "gunicorn"])
def served(
    request: pytest.FixtureRequest, example_environment: dict[str, str], credentials: Credentials
) -> Iterator[Served]:
    with serving(request.param, example_environment, _arguments(request.param)) as server:
        yield server
        server.assert_alive()


def _get(
    client: httpx.Client,
    path: str,
    headers: dict[str, str],
    timeout: Any = httpx.USE_CLIENT_DEFAULT,
) -> httpx.Response:
    # The example admits the host name "localhost" only.
    return client.get(path, headers={"Host": "localhost", **headers}, timeout=timeout)


def _routes(credentials: Credentials) -> dict[str, dict[str, str]]:
    return {
        "/reports/": credentials.bearer,
        "/api/reports/": credentials.bearer,
        "/api/status/": credentials.key,
    }


def _unavailable(response: httpx.Response) -> bool:
    """A 503 with the documented body, read the same from a plain view and a REST framework
    view."""
    is_json = response.headers.get("content-type", "").startswith("application/json")
    body = django_unavailable(response.request.url.path)
    return response.status_code == 503 and is_json and response.json() == body


def test_a_database_that_refuses_connections_is_answered_503(
    served: Served, credentials: Credentials, own_server: postgres.Server
) -> None:
    routes = _routes(credentials)
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        assert {path: _get(client, path, h).status_code for path, h in routes.items()} == {
            path: 200 for path in routes
        }
        with own_server.starting_up():
            answers = {
                f"{path} #{attempt}": _get(client, path, headers)
                for attempt in range(3)
                for path, headers in routes.items()
            }
        wrong = {
            name: (answer.status_code, answer.text[:200])
            for name, answer in answers.items()
            if not _unavailable(answer)
        }
        assert wrong == {}
        # Served again as soon as the database is: a lost connection costs no later request.
        again = {path: _get(client, path, h).status_code for path, h in routes.items()}
        assert again == {path: 200 for path in routes}
    served.assert_alive()


@pytest.mark.parametrize(
    ("table", "path", "credential"),
    [
        ("kavex.sessions", "/api/reports/", "bearer"),
        ("kavex.sessions", "/reports/", "bearer"),
        ("kavex.api_keys", "/api/status/", "key"),
    ],
)
def test_a_statement_past_its_time_limit_is_answered_503(
    served: Served,
    credentials: Credentials,
    own_server: postgres.Server,
    table: str,
    path: str,
    credential: str,
) -> None:
    headers = getattr(credentials, credential)
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        with table_locked(own_server.dsn("postgres"), table):
            before = len(served.statements())
            held_up = _get(client, path, headers)
            sent = served.statements()[before:]
        after = _get(client, path, headers)
    assert (held_up.status_code, after.status_code) == (503, 200), held_up.text[:200]
    assert _unavailable(held_up)
    # The request waited for one statement: a later check of the same credential took the
    # outage the first one met instead of waiting again.
    assert sum(f"FROM {table}" in line for line in sent) == 1, sent


def test_a_request_meets_one_statement_wait_whatever_it_presents(
    served: Served, credentials: Credentials, own_server: postgres.Server
) -> None:
    """A session and a key, each on a locked table: the outage the middleware's session check
    met answers the key's check and the guard too; the request waits once, not once each."""
    headers = {**credentials.bearer, **credentials.key}
    dsn = own_server.dsn("postgres")
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        with table_locked(dsn, "kavex.sessions"), table_locked(dsn, "kavex.api_keys"):
            before = len(served.statements())
            held_up = _get(client, "/reports/", headers)
            sent = served.statements()[before:]
        after = _get(client, "/reports/", headers)
    assert (held_up.status_code, after.status_code) == (503, 200), held_up.text[:200]
    assert _unavailable(held_up)
    waited = {table: sum(f"FROM {table}" in line for line in sent) for table in _LOCKED}
    assert waited == {"kavex.sessions": 1, "kavex.api_keys": 0}, sent


_LOCKED = ("kavex.sessions", "kavex.api_keys")


# The held statements' limit in the full pool: they wait on the lock while the pool fills and
# the key requests are answered, which took a loaded machine more than the module's 3 s.
HELD_FOR = "15"


@pytest.mark.parametrize("server", ["uvicorn", "gunicorn"])
def test_a_full_pool_is_answered_503_at_once(
    example_environment: dict[str, str],
    credentials: Credentials,
    own_server: postgres.Server,
    server: str,
) -> None:
    """With every connection waiting on a locked table, requests that need none of it are
    answered 503 after the short wait for a connection, not after the statements' limit."""
    limits = httpx.Limits(max_connections=64, max_keepalive_connections=64)
    held_long = {**example_environment, "KAVEX_DATABASE_STATEMENT_TIMEOUT": HELD_FOR}
    with (
        serving(server, held_long, _arguments(server)) as served,
        httpx.Client(base_url=served.base_url, timeout=30, limits=limits) as client,
        ThreadPoolExecutor(POOL_CONNECTIONS + 5) as pool,
    ):
        with table_locked(own_server.dsn("postgres"), "kavex.sessions") as lock:
            held = [
                pool.submit(_get, client, "/api/reports/", credentials.bearer)
                for _ in range(POOL_CONNECTIONS + 5)
            ]
            lock.wait_for_waiters(POOL_CONNECTIONS)
            # The keys' table is not locked: only the pool stands in the way.
            keys = [_get(client, "/api/status/", credentials.key) for _ in range(3)]
            lock_still_held = lock.waiting() == POOL_CONNECTIONS
            answers = [future.result() for future in held]
        assert lock_still_held, "the held statements ended before the key requests did"
        statuses = {
            "keys": [answer.status_code for answer in keys],
            "held": sorted({answer.status_code for answer in answers}),
        }
        assert statuses == {"keys": [503, 503, 503], "held": [503]}
        assert all(_unavailable(answer) for answer in [*keys, *answers])
        assert _get(client, "/api/status/", credentials.key).status_code == 200
        served.assert_alive()


def _forged(bearer: dict[str, str]) -> dict[str, str]:
    """The bearer's claims, a live session's, signed with a key the service does not hold."""
    claims = jwt.decode(
        bearer["Authorization"].removeprefix("Bearer "), options={"verify_signature": False}
    )
    return {"Authorization": f"Bearer {create_access_token(claims, secrets.token_urlsafe(32))}"}


@contextmanager
def _threaded_behind_a_proxy(
    env: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> Iterator[tuple[HoldingProxy, Served, httpx.Client]]:
    """The example under gunicorn's threads, its database reached through a holding proxy,
    and a client that waits far longer than any of the service's own bounds; every route
    answered 200 before the block."""
    routes = _routes(credentials)
    with holding_proxy(own_server.host, own_server.port) as proxy:
        through_proxy = {
            **env,
            "KAVEX_DATABASE_URL": proxy.in_front_of(env["KAVEX_DATABASE_URL"], own_server.port),
        }
        with (
            serving("gunicorn", through_proxy, THREADED) as served,
            httpx.Client(base_url=served.base_url, timeout=UNHURRIED) as client,
        ):
            # Each route's first answer, before the partition, under a guard against a hang
            # only: a busy machine's first requests take longer than the client's limit.
            first = {path: _get(client, path, h, timeout=120) for path, h in routes.items()}
            assert {path: answer.status_code for path, answer in first.items()} == {
                path: 200 for path in routes
            }
            yield proxy, served, client


def test_a_statement_sent_into_a_partition_is_answered_503(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """A network that holds every byte both ways (no FIN, no RST) under gunicorn's threads:
    a guarded request is answered 503 once the client's limit on its statement, or the
    request's deadline, has run out (the service's log names that limit, not a connection the
    keepalives gave up on), and
    meanwhile a forged token, which needs no database, is refused: 401, where any use of the
    database would have met the partition."""
    routes = _routes(credentials)
    with _threaded_behind_a_proxy(example_environment, credentials, own_server) as (
        proxy,
        served,
        client,
    ):
        with ThreadPoolExecutor(len(routes)) as pool:
            proxy.hold()
            sent = len(served.statements())
            held = {path: pool.submit(_get, client, path, h) for path, h in routes.items()}
            served.wait_for_statements(sent + 1)  # a guarded request waits on the network
            forged = _get(client, "/reports/", _forged(credentials.bearer))
            answers = {path: future.result() for path, future in held.items()}
            served.assert_alive()
            logged = served.output.read_text()
    assert forged.status_code == 401, forged.text[:200]
    wrong = {
        path: answer.text[:200] for path, answer in answers.items() if not _unavailable(answer)
    }
    assert wrong == {}
    # The statement's own limit, or the request's one deadline that its waits used up.
    assert NO_ANSWER in logged or OUT_OF_TIME in logged


# How long a client waits for an answer here: far beyond every bound of the service (a new
# connection's 2 s, a statement's 4 s), so that only the service's own bounds decide.
UNHURRIED = 60.0
# What the service logs of a statement whose answer its client-side limit gave up on.
NO_ANSWER = "a statement got no answer within its time limit"
OUT_OF_TIME = "the request's time for the database ran out"


# More requests than the server has threads (THREADED's 8): in a partition, those beyond the
# first threads' would each wait for a thread a whole bound.
LATER = 24


def test_requests_after_a_partition_was_met_do_not_wait_it_out_one_after_another(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """Under gunicorn's threads, once a request has waited out its bound in a partition, the
    later ones are answered 503 at once (told when to try again), without sending a statement
    into the network, until the partition heals; then they are served again. (Should the
    machine take longer than the circuit's few seconds for them, one of them is let through
    to try the database, and waits.)"""
    routes = _routes(credentials)
    with _threaded_behind_a_proxy(example_environment, credentials, own_server) as (
        proxy,
        served,
        client,
    ):
        with ThreadPoolExecutor(LATER) as pool:
            proxy.hold()
            first = _get(client, "/reports/", credentials.bearer)
            sent = len(served.statements())
            calls = [list(routes.items())[n % len(routes)] for n in range(LATER)]
            later = list(pool.map(lambda call: _get(client, *call), calls))
            into_partition = served.statements()[sent:]
            proxy.release()
            healed = None
            for _ in range(100):  # bounded: the circuit's few seconds, then a trial
                healed = _get(client, "/reports/", credentials.bearer)
                if healed.status_code == 200:
                    break
                threading.Event().wait(0.1)
            served.assert_alive()
    assert _unavailable(first), first.text[:200]
    assert [answer.text[:200] for answer in later if not _unavailable(answer)] == []
    waited = [answer for answer in later if "Retry-After" not in answer.headers]
    assert len(waited) <= 1, f"{len(waited)} later requests waited for the partition"
    assert len(into_partition) <= len(waited), into_partition
    assert healed is not None and healed.status_code == 200, healed and healed.text[:200]


# Each server the documentation names for the example, as (server, arguments).
SHUTDOWN_COMMANDS = {
    "uvicorn": ("uvicorn", None),
    "uvicorn, 2 workers": (
        "uvicorn",
        ["examples.django_service.asgi:application", "--workers", "2"],
    ),
    "gunicorn threaded": ("gunicorn", None),
    "gunicorn sync": ("gunicorn", ["--workers", "2", "examples.django_service.wsgi"]),
    "gunicorn asgi": (
        "gunicorn",
        ["--workers", "2", "-k", "asgi", "examples.django_service.asgi:application"],
    ),
    "gunicorn with uvicorn's worker": (
        "gunicorn",
        [
            "--workers",
            "2",
            "-k",
            "uvicorn_worker.UvicornWorker",
            "examples.django_service.asgi:application",
        ],
    ),
}
PRELOADED = [
    "gunicorn threaded",
    "gunicorn sync",
    "gunicorn asgi",
    "gunicorn with uvicorn's worker",
]


def _with_preload(server: str, arguments: list[str] | None) -> tuple[str, list[str]]:
    return server, ["--preload", *(arguments or COMMANDS[server])]


SHUTDOWN_CASES = {
    **SHUTDOWN_COMMANDS,
    **{f"{name}, --preload": _with_preload(*SHUTDOWN_COMMANDS[name]) for name in PRELOADED},
}


@pytest.mark.parametrize("case", SHUTDOWN_CASES)
def test_every_audit_event_of_an_answered_request_is_kept_at_shutdown(
    case: str, example_environment: dict[str, str], own_server: postgres.Server
) -> None:
    server, arguments = SHUTDOWN_CASES[case]
    key_id, key = asyncio.run(new_key([]))
    with serving(server, example_environment, arguments) as served:
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            # A key without the route's scope: each refusal is audited.
            refused = sum(
                _get(client, "/api/status/", {"X-API-Key": key}).status_code == 403
                for _ in range(20)
            )
        served.stop()
    assert (refused, stored_denials(own_server, key_id)) == (20, 20)


# One of the service's connections ended this often, this many times.
TERMINATE_EVERY = 0.1
TERMINATIONS = 40
CLIENTS = 8


def test_an_ended_connection_renews_only_itself(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """Django under uvicorn, guarded requests from eight clients, while the server ends one of
    the service's connections every 100 ms: the service opens one connection for each one
    ended and closes none of its own, however fast the machine. Counted by the server once
    the requests are answered: every connection opened meanwhile was ended, or is open still
    (the pool grew to what eight clients ask of it, within its bounds), or the service closed
    it."""
    routes = list(_routes(credentials).items())
    stop = threading.Event()

    def load() -> None:
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            while not stop.is_set():
                for path, headers in routes:
                    _get(client, path, headers)

    with (
        serving("uvicorn", example_environment) as served,
        connections_opened(own_server, "postgres") as opened,
        ThreadPoolExecutor(CLIENTS) as pool,
    ):
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            assert [_get(client, path, h).status_code for path, h in routes] == [200] * 3
        loads = [pool.submit(load) for _ in range(CLIENTS)]
        try:
            terminated = 0
            open_before = connections_open(own_server, "postgres")
            before = opened()
            while terminated < TERMINATIONS:
                stop.wait(TERMINATE_EVERY)
                terminated += end_one(own_server, "postgres")
        finally:
            stop.set()
            for future in loads:
                future.result()
        renewed = opened() - before
        grown = connections_open(own_server, "postgres") - open_before
        served.assert_alive()
    closed = renewed - terminated - grown
    assert closed <= 0, (
        f"{renewed} connections opened for {terminated} ended, the pool {grown} larger:"
        f" the service closed {closed} of its own"
    )
