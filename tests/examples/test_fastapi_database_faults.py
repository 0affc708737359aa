"""The documented FastAPI service, served by uvicorn in a process of its own, while its database
misbehaves as an operator's bad day would have it: connections ended by the server under load
or while idle, a network that holds every byte, and clients that leave while their logins are
worked on. A guarded request is answered as if nothing happened whenever the database can
serve it, and 503 within its time limit when it cannot; never 401 or 500.
"""

from __future__ import annotations

import asyncio
import json
import random
import socket
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import AbstractContextManager, contextmanager

import httpx
import psycopg2
import pytest

from tests.support import postgres
from tests.support.django_example_server import Served, serving
from tests.support.example_store import (
    PASSWORD,
    Credentials,
    environment,
    environment_in_force,
    make_credentials,
    new_key,
    stored_denials,
)
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.leaving_clients import leave, raw_request, requests_sent
from tests.support.native_outage import UNAVAILABLE
from tests.support.pg_admin import admin
from tests.support.pg_connections import ADMIN_DATABASE, end_one
from tests.support.pg_locks import table_locked

pytestmark = pytest.mark.long

APP = ["examples.fastapi_app:app"]
STATEMENT_TIMEOUT = 2.0
LOGIN = {"email": "reader@example.com", "password": PASSWORD}


@pytest.fixture(scope="module")
def example_environment(own_server: postgres.Server) -> Iterator[dict[str, str]]:
    env = {**environment(own_server), "KAVEX_DATABASE_STATEMENT_TIMEOUT": str(STATEMENT_TIMEOUT)}
    with environment_in_force(env):
        yield env


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(make_credentials())


@pytest.fixture
def served(example_environment: dict[str, str], credentials: Credentials) -> Iterator[Served]:
    with serving("uvicorn", example_environment, APP) as server:
        yield server
        server.assert_alive()


def _admin(server: postgres.Server, statement: str) -> int:
    return admin(server.dsn("postgres"), statement)


def _terminate_service_connections(server: postgres.Server, *, idle_only: bool = False) -> int:
    """End the service's connections; or only those that sat idle in its pool (outside any
    transaction for a while), none of them opened a moment ago: a request whose connection
    was ended is begun again on a fresh one, which a loaded machine may leave idle past the
    50 ms before its statement comes, and a second end in one request is the outage."""
    return _admin(
        server,
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = 'postgres' AND pid <> pg_backend_pid()"
        " AND backend_type = 'client backend'"
        + (
            " AND state = 'idle' AND state_change < now() - interval '50 milliseconds'"
            " AND backend_start < now() - interval '500 milliseconds'"
            if idle_only
            else ""
        ),
    )


def _guarded(credentials: Credentials) -> dict[str, dict[str, str]]:
    return {"/me": credentials.bearer, "/reports": credentials.bearer, "/status": credentials.key}


def _answers(client: httpx.Client, credentials: Credentials) -> list[tuple[str, int]]:
    return [
        (path, client.get(path, headers=headers).status_code)
        for path, headers in _guarded(credentials).items()
    ]


def test_connections_the_server_ends_under_load_are_replaced(
    served: Served, credentials: Credentials, own_server: postgres.Server
) -> None:
    stop = threading.Event()
    wrong: list[tuple[str, int]] = []

    def load() -> None:
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            while not stop.is_set():
                wrong.extend(answer for answer in _answers(client, credentials) if answer[1] != 200)

    with ThreadPoolExecutor(4) as pool, httpx.Client(base_url=served.base_url, timeout=30) as own:
        assert {status for _, status in _answers(own, credentials)} == {200}
        loaders = [pool.submit(load) for _ in range(4)]
        try:
            terminated = 0
            for _ in range(6):
                terminated += _terminate_service_connections(own_server)
                # The first request after each purge meets only ended connections.
                wrong.extend(a for a in _answers(own, credentials) if a[1] != 200)
                login = own.post("/login", json=LOGIN)
                wrong.extend([] if login.status_code == 200 else [("/login", login.status_code)])
        finally:
            stop.set()
            for loader in loaders:
                loader.result()
    assert terminated > 0
    assert wrong == []
    assert "Traceback" not in served.output.read_text()


AGENTS_APP = ["examples.agents:app"]
# Terminations of every service connection, this far apart, while the requests run.
PURGE_EVERY = 0.1


def test_logins_and_agent_roads_are_answered_while_the_server_ends_connections(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """Logins and the summariser road (an ORM read of the user's agents, a delegation) while
    the server ends, every 100 ms, the connections that sat in the service's pool (some just
    handed out, before their first statement): each one answered as without."""
    stop = threading.Event()
    terminated: list[int] = []

    def purge() -> None:
        while not stop.wait(PURGE_EVERY):
            terminated.append(_terminate_service_connections(own_server, idle_only=True))

    def requests(base_url: str, rounds: int) -> list[tuple[str, int]]:
        answers = []
        with httpx.Client(base_url=base_url, timeout=30) as client:
            for _ in range(rounds):
                answers.append(("/login", client.post("/login", json=LOGIN).status_code))
                summariser = client.post("/agents/summariser", headers=credentials.bearer)
                answers.append(("/agents/summariser", summariser.status_code))
        return answers

    # Logins at once, not the hashing bound: each waits for its thread as long as it takes.
    unhurried = {**example_environment, "KAVEX_HASHING_WAIT": "600"}
    with (
        serving("uvicorn", unhurried, AGENTS_APP) as served,
        ThreadPoolExecutor(4) as pool,
    ):
        assert requests(served.base_url, 1) == [("/login", 200), ("/agents/summariser", 200)]
        purger = pool.submit(purge)
        try:
            loads = [pool.submit(requests, served.base_url, 25) for _ in range(3)]
            answers = [answer for load in loads for answer in load.result()]
        finally:
            stop.set()
            purger.result()
        served.assert_alive()
    assert sum(terminated) > 0
    assert [answer for answer in answers if answer[1] != 200] == []


@contextmanager
def _idle_sessions_closed_after(server: postgres.Server, milliseconds: int) -> Iterator[None]:
    _admin(server, f"ALTER DATABASE postgres SET idle_session_timeout = {milliseconds}")
    try:
        yield
    finally:
        _admin(server, "ALTER DATABASE postgres RESET idle_session_timeout")


def test_connections_the_server_closed_while_idle_are_replaced(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    with (
        _idle_sessions_closed_after(own_server, 300),
        serving("uvicorn", example_environment, APP) as served,
        httpx.Client(base_url=served.base_url, timeout=30) as client,
    ):
        answers = []
        for _ in range(3):
            answers += _answers(client, credentials)
            answers.append(("/login", client.post("/login", json=LOGIN).status_code))
            # Idle past the server's limit: it closes every connection the service keeps.
            stop = threading.Event()
            stop.wait(1.0)
        served.assert_alive()
    assert [answer for answer in answers if answer[1] != 200] == []


def test_a_statement_sent_into_a_partition_is_answered_503(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    with holding_proxy(own_server.host, own_server.port) as proxy:
        through_proxy = {
            **example_environment,
            "KAVEX_DATABASE_URL": proxy.in_front_of(
                example_environment["KAVEX_DATABASE_URL"], own_server.port
            ),
            "KAVEX_DATABASE_CONNECT_TIMEOUT": "1",
        }
        with (
            serving("uvicorn", through_proxy, APP) as served,
            # Far past every bound of the service: only its own bounds decide.
            httpx.Client(base_url=served.base_url, timeout=60) as client,
        ):
            assert {status for _, status in _answers(client, credentials)} == {200}
            proxy.hold()
            held = [client.get(p, headers=h) for p, h in _guarded(credentials).items()]
            served.assert_alive()
            logged = served.output.read_text()
    assert [(answer.status_code, answer.json()) for answer in held] == [
        (503, {"detail": UNAVAILABLE})
    ] * 3
    # Given up by the client's own limit on the statement, not by the keepalives.
    assert "a statement got no answer within its time limit" in logged


def _through_proxy(
    env: dict[str, str], proxy: HoldingProxy, server: postgres.Server
) -> dict[str, str]:
    return {**env, "KAVEX_DATABASE_URL": proxy.in_front_of(env["KAVEX_DATABASE_URL"], server.port)}


def test_audit_rows_whose_commit_answer_was_lost_are_written_once(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """Refused requests, each audited; the service stops (SIGTERM), and the answer to the
    COMMIT of its last flush is lost: the flush is sent again, and each refusal still has
    one row."""
    key_id, key = asyncio.run(new_key([]))  # no scope: every /status is refused
    with holding_proxy(own_server.host, own_server.port) as proxy:
        through_proxy = _through_proxy(example_environment, proxy, own_server)
        with serving("uvicorn", through_proxy, APP) as served:
            with httpx.Client(base_url=served.base_url, timeout=30) as client:
                refused = sum(
                    client.get("/status", headers={"X-API-Key": key}).status_code == 403
                    for _ in range(20)
                )
            proxy.cut_next_commit_answer()
            served.stop()
    assert proxy.cut == 1
    assert (refused, stored_denials(own_server, key_id)) == (20, 20)


# The native store's default pool: 5 connections and 10 more on demand.
POOL_CONNECTIONS = 15


def test_a_request_waiting_for_the_pool_and_then_a_lock_waits_about_one_time_out(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """More requests than connections while the sessions' table is locked: the last ones
    wait for a connection until the first ones' statements end, then on the lock; those
    waits together take about one time-out (the pool's, here the longest), not one each."""
    limits = {
        "KAVEX_DATABASE_STATEMENT_TIMEOUT": "10",
        "KAVEX_DATABASE_POOL_TIMEOUT": "12",  # a connection comes free before it runs out
        "KAVEX_DATABASE_CONNECT_TIMEOUT": "1",
    }
    many = httpx.Limits(max_connections=64, max_keepalive_connections=64)
    with (
        serving("uvicorn", {**example_environment, **limits}, APP) as served,
        # The pool's time-out and 5 s for a loaded machine to answer twenty requests; a pool
        # wait and then a statement's, one after the other, take 20 s.
        httpx.Client(base_url=served.base_url, timeout=17, limits=many) as client,
        ThreadPoolExecutor(POOL_CONNECTIONS + 5) as pool,
    ):
        with table_locked(own_server.dsn("postgres"), "kavex.sessions"):
            held = [
                pool.submit(client.get, "/me", headers=credentials.bearer)
                for _ in range(POOL_CONNECTIONS + 5)
            ]
            try:
                answers = [future.result() for future in held]
            except httpx.TimeoutException:
                pytest.fail("a request's waits for the pool and a statement added up")
        after = client.get("/me", headers=credentials.bearer)
        served.assert_alive()
    assert [(answer.status_code, answer.json()) for answer in answers] == [
        (503, {"detail": UNAVAILABLE})
    ] * len(held)
    assert after.status_code == 200


# Logins whose clients leave: enough that their passwords take the service seconds to hash.
LEFT = 96
# The statement a login reads the account and its password hash with.
PASSWORD_READ = "JOIN kavex.local_credentials"


def _logins_sent(
    address: tuple[str, int], count: int
) -> AbstractContextManager[list[socket.socket]]:
    """``count`` connections, each with a login sent on it, whose answers nobody reads."""
    login = raw_request(
        "POST", "/login", json.dumps(LOGIN).encode(), "Content-Type: application/json\r\n"
    )
    return requests_sent(address, [login] * count)


def _sessions(server: postgres.Server) -> int:
    return _admin(server, "SELECT count(*) FROM kavex.sessions")


def test_logins_of_clients_that_left_starve_no_other_request(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """A burst of logins whose clients leave once the service has read them: the service
    works through their passwords, and meanwhile every other request is served as if there
    were none: a key's first check (its hash too) waits for none of those passwords, and
    guarded requests find connections."""
    # Every login reads its password however long a loaded machine keeps it waiting for a
    # connection, and waits its turn for the one hashing thread: the test waits for all of
    # them to be read, and the burst keeps the service hashing for many times as long as the
    # other requests take, however loaded the machine.
    unhurried = {
        **example_environment,
        "KAVEX_DATABASE_POOL_TIMEOUT": "120",
        "KAVEX_HASHING_THREADS": "1",
        "KAVEX_HASHING_WAIT": "600",
    }
    with (
        # A process of its own: the key has not been checked there yet.
        serving("uvicorn", unhurried, APP) as served,
        httpx.Client(base_url=served.base_url, timeout=120) as client,
    ):
        opened = _sessions(own_server)
        port = int(served.base_url.rsplit(":", 1)[1])
        with _logins_sent(("127.0.0.1", port), LEFT) as sockets:
            # Once read, a login is worked through whether or not anyone waits for it.
            served.wait_for_statements(LEFT, containing=PASSWORD_READ, within=120)
            leave(sockets)
        answers = _answers(client, credentials)
        logged_in = _sessions(own_server) - opened
        served.assert_alive()
        # What is left of the abandoned work holds up nothing more here: stopped at once.
        served.process.kill()
    assert [answer for answer in answers if answer[1] != 200] == []
    # Answered while most of the abandoned logins still waited for their hashes.
    assert logged_in < LEFT // 2, f"answered after {logged_in} of {LEFT} abandoned logins"


# The service's connections the server may end at any moment: those seen idle after a use
# (its transaction ended, or a read outside one), never one still opening (its settings and
# the driver's look at the catalog) or pinged at a check-out. A connection opened in an ended
# one's place has served the use that opened it before it is seen so, however long a loaded
# machine takes to open it: no use meets a second end, which is an outage. A server process
# is known by its pid and its start, as a pid may be given again.
_PROCESS = "pid || '@' || extract(epoch FROM backend_start)"
SERVED_ONCE = (
    f"SELECT {_PROCESS} FROM pg_stat_activity"
    " WHERE datname = 'postgres' AND backend_type = 'client backend' AND state = 'idle'"
    " AND (query ~ '^(COMMIT|ROLLBACK);?$'"
    "   OR (query LIKE 'SELECT %' AND query NOT LIKE '%pg_catalog%'))"
)


# Connections ended while the reads run; the attempts to, at most.
ENDED = 80
ATTEMPTS = 4000


def test_reads_are_answered_while_the_server_ends_connections_at_any_moment(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """The agents' service under four uvicorn workers while the server ends one of its
    connections every 5 to 50 ms, mid-transaction too: every guarded read (a session check,
    a permission check, a delegation check) is answered 200, as a read whose connection
    ended is begun again on a fresh one."""
    stop = threading.Event()
    pause = random.Random(87)

    def terminate() -> int:
        ended = 0
        served: set[str] = set()
        # In autocommit, outside any block: each look is a snapshot of its own.
        watcher = psycopg2.connect(own_server.dsn(ADMIN_DATABASE))
        watcher.autocommit = True
        try:
            for _ in range(ATTEMPTS):
                if ended >= ENDED or stop.wait(pause.uniform(0.005, 0.05)):
                    break
                with watcher.cursor() as cur:
                    cur.execute(SERVED_ONCE)
                    served.update(process for (process,) in cur.fetchall())
                if not served:
                    continue
                known = ", ".join(f"'{process}'" for process in served)
                # Whatever it is doing now: idle, mid-transaction or under a statement.
                ended += end_one(own_server, "postgres", f"{_PROCESS} IN ({known})")
        finally:
            watcher.close()
        stop.set()
        return ended

    # uvicorn's supervisor replaces a worker that leaves its health check unanswered for 5 s,
    # which a loaded machine may well do: not what this test is about.
    workers = ["--workers", "4", "--timeout-worker-healthcheck", "60"]
    with serving("uvicorn", example_environment, [*AGENTS_APP, *workers]) as served:
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            summariser = client.post("/agents/summariser", headers=credentials.bearer)
            assert summariser.status_code == 200, summariser.text
        delegated = {"X-Delegation-Token": summariser.json()["delegation_token"]}
        reads = {
            "/me": credentials.bearer,
            "/reports": credentials.bearer,
            "/agent/reports": delegated,
        }

        def load(once: bool = False) -> list[tuple[str, int]]:
            answers = []
            with httpx.Client(base_url=served.base_url, timeout=30) as client:
                while not stop.is_set():
                    for path, headers in reads.items():
                        answers.append((path, client.get(path, headers=headers).status_code))
                    if once:
                        break
            return answers

        assert load(once=True) == [(path, 200) for path in reads]
        with ThreadPoolExecutor(5) as pool:
            loads = [pool.submit(load) for _ in range(4)]
            ended = pool.submit(terminate).result()
            answers = [answer for future in loads for answer in future.result()]
        served.assert_alive()
    assert ended == ENDED
    assert [answer for answer in answers if answer[1] != 200] == []
