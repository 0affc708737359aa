"""The native store's circuit under the README's services, each in a process of its own
behind a loopback proxy: it refuses requests only while the database does not answer.

- A partition heals, and the connections kept through it are reset at their next statement:
  the first request let through after the circuit's interval meets one and is answered.
- A request let through to try the database, whose client leaves while it waits on the
  partition (Django under uvicorn cancels its work): the next request tries, and is
  answered once the partition healed.
- One connection attempt that hangs while every other request is answered: that request
  alone is refused, no other.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import httpx
import pytest

from tests.support import postgres
from tests.support.django_example_server import Served, serving
from tests.support.example_store import (
    Credentials,
    environment,
    environment_in_force,
    make_credentials,
)
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.pg_connections import end_one

pytestmark = pytest.mark.long

LIMITS = {
    "KAVEX_DATABASE_CONNECT_TIMEOUT": "2",
    "KAVEX_DATABASE_STATEMENT_TIMEOUT": "3",
    "KAVEX_DATABASE_POOL_TIMEOUT": "0.5",
}


@dataclass(frozen=True)
class Service:
    """How one of the README's services is served, and its guarded route."""

    server: str
    arguments: list[str] | None
    path: str
    headers: dict[str, str]


SERVICES = {
    "FastAPI under uvicorn": Service("uvicorn", ["examples.fastapi_app:app"], "/reports", {}),
    # The example admits the host name "localhost" only.
    "Django under uvicorn": Service("uvicorn", None, "/reports/", {"Host": "localhost"}),
    "Django under gunicorn threads": Service(
        "gunicorn",
        ["--workers", "1", "--threads", "8", "examples.django_service.wsgi"],
        "/reports/",
        {"Host": "localhost"},
    ),
}


@pytest.fixture(scope="module")
def example_environment(own_server: postgres.Server) -> Iterator[dict[str, str]]:
    with environment_in_force({**environment(own_server), **LIMITS}) as env:
        yield env


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(make_credentials())


@dataclass
class Proxied:
    proxy: HoldingProxy
    served: Served
    service: Service
    credentials: Credentials

    def get(self, client: httpx.Client) -> httpx.Response:
        headers = {**self.service.headers, **self.credentials.bearer}
        return client.get(self.service.path, headers=headers)

    def client(self, timeout: float = 30) -> httpx.Client:
        return httpx.Client(base_url=self.served.base_url, timeout=timeout)


def _behind_a_proxy(
    name: str, env: dict[str, str], credentials: Credentials, server: postgres.Server
) -> Iterator[Proxied]:
    service = SERVICES[name]
    with holding_proxy(server.host, server.port) as proxy:
        url = proxy.in_front_of(env["KAVEX_DATABASE_URL"], server.port)
        with serving(
            service.server, {**env, "KAVEX_DATABASE_URL": url}, service.arguments
        ) as served:
            proxied = Proxied(proxy, served, service, credentials)
            with proxied.client() as client:
                # Several connections kept, idle now.
                with ThreadPoolExecutor(4) as pool:
                    calm = list(pool.map(lambda _: proxied.get(client).status_code, range(8)))
                assert calm == [200] * 8
            yield proxied
            served.assert_alive()


@pytest.fixture(params=SERVICES)
def proxied(
    request: pytest.FixtureRequest,
    example_environment: dict[str, str],
    credentials: Credentials,
    own_server: postgres.Server,
) -> Iterator[Proxied]:
    yield from _behind_a_proxy(request.param, example_environment, credentials, own_server)


def _opened_by_a_partition(proxied: Proxied, client: httpx.Client) -> int:
    """Hold every byte until a request waited out its bound; the circuit's wait until its next
    trial, as a request refused at once is told."""
    proxied.proxy.hold()
    waited = proxied.get(client)
    assert waited.status_code == 503, waited.text[:200]
    refused = proxied.get(client)
    assert refused.status_code == 503, refused.text[:200]
    return int(refused.headers["Retry-After"])


def test_the_trial_after_a_partition_meets_an_ended_connection_and_is_answered(
    proxied: Proxied,
) -> None:
    with proxied.client() as client:
        retry_after = _opened_by_a_partition(proxied, client)
        proxied.proxy.release()
        assert proxied.proxy.cut_open_connections() > 0
        threading.Event().wait(retry_after)  # the circuit's own interval
        answered = proxied.get(client)
    assert answered.status_code == 200, answered.text[:200]
    assert proxied.proxy.cut > 0


@pytest.fixture
def django_under_uvicorn(
    example_environment: dict[str, str], credentials: Credentials, own_server: postgres.Server
) -> Iterator[Proxied]:
    yield from _behind_a_proxy("Django under uvicorn", example_environment, credentials, own_server)


def test_a_trial_whose_client_left_lets_the_next_request_try(
    django_under_uvicorn: Proxied,
) -> None:
    proxied = django_under_uvicorn
    with proxied.client() as client:
        retry_after = _opened_by_a_partition(proxied, client)
        threading.Event().wait(retry_after)
        # The trial waits on the partition (its statement's limit is 4 s); its client leaves.
        with proxied.client(timeout=0.5) as leaving, pytest.raises(httpx.TimeoutException):
            proxied.get(leaving)
        proxied.proxy.release()
        answered = proxied.get(client)
    assert answered.status_code == 200, answered.text[:200]


# Requests after the one whose connection attempt hung: in a circuit opened by it, each would
# be refused at once.
AFTER_THE_HANG = 120


def test_one_connection_attempt_that_hangs_costs_only_its_own_request(
    proxied: Proxied, own_server: postgres.Server
) -> None:
    """Eight clients, while one connection the service uses is ended and the attempt that
    replaces it hangs: the request that made the attempt is refused once its connect wait ran
    out; every other request, the many after it among them, is answered."""
    statuses: list[int] = []
    lock = threading.Lock()

    def after_the_hang() -> list[int]:
        return statuses[statuses.index(503) + 1 :] if 503 in statuses else []

    def load() -> None:
        with proxied.client() as client:
            while True:
                status = proxied.get(client).status_code
                with lock:
                    statuses.append(status)
                    if len(after_the_hang()) >= AFTER_THE_HANG:
                        return
                    if len(statuses) > 50 * AFTER_THE_HANG:
                        return  # no attempt hung: the assertion below says so

    with ThreadPoolExecutor(8) as pool:
        proxied.proxy.hold_next_connection()
        assert end_one(own_server, "postgres", "state = 'idle'") == 1
        for future in [pool.submit(load) for _ in range(8)]:
            future.result()
    assert statuses.count(503) == 1, statuses
    assert set(after_the_hang()) == {200}
