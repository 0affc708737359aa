"""The documented FastAPI service under uvicorn and Django service under gunicorn, their
database behind Debian's PgBouncer with its defaults, in session and in transaction mode (which
``KAVEX_DATABASE_POOLER`` names): each starts, and its logins and guarded routes under a load
are each answered right."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

from tests.conftest import drop_database, make_database
from tests.support import pgbouncer, postgres
from tests.support.django_example_server import serving
from tests.support.example_store import (
    PASSWORD,
    Credentials,
    environment,
    environment_in_force,
    make_credentials,
)

APP = ["examples.fastapi_app:app"]
LOGIN = {"email": "reader@example.com", "password": PASSWORD}
# Of each kind of request, sent by this many clients at once; a few logins, as password
# hashes wait for few threads.
REQUESTS = 48
LOGINS = 6
CLIENTS = 8


@pytest.fixture(scope="module", params=pgbouncer.MODES)
def pooled(
    request: pytest.FixtureRequest,
    pgbouncer_in: Callable[[str], pgbouncer.Bouncer],
    pg_server: postgres.Server,
) -> Iterator[tuple[dict[str, str], Credentials]]:
    """The example's variables on a database of the mode's own, reached through the pooler;
    a reader's credentials in it."""
    pooler = pgbouncer_in(request.param)
    database = make_database(pg_server)
    env = {
        **environment(pg_server),
        "KAVEX_DATABASE_URL": pooler.server.async_url(database.name),
        "KAVEX_DATABASE_POOLER": request.param,
    }
    try:
        with environment_in_force(env):
            yield env, asyncio.run(make_credentials())
    finally:
        drop_database(pg_server, database)


# Each documented service: its server, its command, and its routes (the login is the
# FastAPI service's own), each with its credential.
SERVICES = {
    "fastapi under uvicorn": ("uvicorn", APP, ["/me", "/reports"], "/status", True),
    # Two worker processes of 8 threads each, every thread's calls sent to one loop.
    "django under gunicorn": (
        "gunicorn",
        None,
        ["/me/", "/reports/", "/api/reports/"],
        "/api/status/",
        False,
    ),
}


@pytest.mark.parametrize("service", list(SERVICES))
def test_the_service_behind_the_pooler_answers_every_request_right(
    pooled: tuple[dict[str, str], Credentials], service: str
) -> None:
    env, credentials = pooled
    server, arguments, guarded, keyed, logs_in = SERVICES[service]
    requests = (
        ([("POST", "/login", {}, LOGIN)] * LOGINS if logs_in else [])
        + [("GET", path, credentials.bearer, None) for path in guarded] * REQUESTS
        + [("GET", keyed, credentials.key, None)] * REQUESTS
    )
    # Logins at once, not the hashing bound: each waits for its thread as long as it takes.
    unhurried = {**env, "KAVEX_HASHING_WAIT": "600"}
    with (
        serving(server, unhurried, arguments) as served,
        httpx.Client(base_url=served.base_url, timeout=60) as client,
        ThreadPoolExecutor(CLIENTS) as clients,
    ):
        answers = list(
            clients.map(
                lambda sent: client.request(sent[0], sent[1], headers=sent[2], json=sent[3]),
                requests,
            )
        )
        served.assert_alive()
    wrong = [(answer.request.url.path, answer.status_code, answer.text) for answer in answers]
    assert [entry for entry in wrong if entry[1] != 200] == []
