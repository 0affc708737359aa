"""The documented FastAPI service, served by uvicorn in a process of its own, under loads that
take more than a server has: logins beyond what its hashing threads can take in time, and
clients that send their requests and reset while another transaction holds their user's row.
The service answers what it cannot take in time 503 at once, and SIGTERM still ends it."""

from __future__ import annotations

import asyncio
import json
import signal
import subprocess
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

from tests.support import postgres
from tests.support.django_example_server import serving
from tests.support.example_store import (
    PASSWORD,
    Credentials,
    environment,
    environment_in_force,
    make_credentials,
)
from tests.support.leaving_clients import leave, raw_request, requests_sent
from tests.support.native_outage import UNAVAILABLE
from tests.support.pg_locks import rows_locked

pytestmark = pytest.mark.long

APP = ["examples.fastapi_app:app"]
LOGIN = {"email": "reader@example.com", "password": PASSWORD}
LOGINS = 16


@pytest.fixture(scope="module")
def example_environment(own_server: postgres.Server) -> Iterator[dict[str, str]]:
    with environment_in_force(environment(own_server)) as env:
        yield env


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(make_credentials())


def test_logins_beyond_the_hashing_bound_answer_503_with_retry_after(
    example_environment: dict[str, str], credentials: Credentials
) -> None:
    """One hashing thread, and a hash may wait a fifth of a second for it: of logins sent at
    once, those that cannot begin in time are answered 503 with Retry-After, not queued."""
    bounds = {"KAVEX_HASHING_THREADS": "1", "KAVEX_HASHING_WAIT": "0.2"}
    with (
        serving("uvicorn", {**example_environment, **bounds}, APP) as served,
        httpx.Client(base_url=served.base_url, timeout=30) as client,
        ThreadPoolExecutor(LOGINS) as pool,
    ):
        answers = list(pool.map(lambda _: client.post("/login", json=LOGIN), range(LOGINS)))
        served.assert_alive()
    statuses = sorted(answer.status_code for answer in answers)
    assert statuses[0] == 200 and statuses[-1] == 503, statuses
    assert set(statuses) == {200, 503}
    busy = [answer for answer in answers if answer.status_code == 503]
    assert {a.json()["detail"] for a in busy} == {UNAVAILABLE}
    # The wait told is the expected one in whole seconds: one on an idle machine, more on a
    # loaded one, never none.
    waits = {a.headers.get("Retry-After") for a in busy}
    assert all(wait is not None and wait.isdigit() and int(wait) >= 1 for wait in waits), waits


# Logins of the one user, and guarded reads beside them, from clients that leave at once.
LEFT_LOGINS = 12
LEFT_READS = 24
# uvicorn's graceful stop, as a process manager allows it before it kills.
GRACEFUL = 8.0


def test_sigterm_ends_the_server_that_clients_left_while_their_user_s_row_is_held(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> None:
    """Another transaction holds the row of the user's identity (as one stamping its use
    does) while clients send logins of that user and reads, and reset; SIGTERM ends the
    server within its graceful time: no login waits for that row, none holds the pool."""
    login = raw_request(
        "POST", "/login", json.dumps(LOGIN).encode(), "Content-Type: application/json\r\n"
    )
    bearer = "".join(f"{name}: {value}\r\n" for name, value in credentials.bearer.items())
    read = raw_request("GET", "/me", headers=bearer)
    with (
        serving("uvicorn", example_environment, APP) as served,
        rows_locked(
            own_server.dsn("postgres"),
            "kavex.external_identities",
            "user_id = (SELECT id FROM kavex.users WHERE email = 'reader@example.com')",
        ) as held,
    ):
        port = int(served.base_url.rsplit(":", 1)[1])
        with requests_sent(
            ("127.0.0.1", port), [login] * LEFT_LOGINS + [read] * LEFT_READS
        ) as sockets:
            served.wait_for_statements(LEFT_LOGINS, containing="JOIN kavex.local_credentials")
            leave(sockets)
        served.process.terminate()
        try:
            code = served.process.wait(timeout=GRACEFUL)
        except subprocess.TimeoutExpired:
            waiting = held.waiting()
            pytest.fail(f"SIGTERM did not end the server; {waiting} sessions wait on the row")
        output = served.output.read_text()
    # uvicorn ends by raising the signal again once it has shut down.
    assert code == -signal.SIGTERM, output[-3000:]
    assert "Traceback" not in output
