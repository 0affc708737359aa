"""The README's Django example under real servers while the database misbehaves, and as the
servers stop it: a database that refuses connections, a statement held up by a lock, a pool
used up, and a SIGTERM under each server the README names.

Every fault is answered 503 with the fixed body, in bounded time, never 401, 500 or a closed
connection; every audit event of an answered request is in the database once the server has
stopped. The example's database time limits are shortened through its environment.
"""

from __future__ import annotations

import asyncio
import secrets
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import httpx
import psycopg2
import pytest
from cryptography.fernet import Fernet

from examples.native_gateway import build_gateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from tests.support import postgres
from tests.support.django_example_server import COMMANDS, Served, serving
from tests.support.native_outage import UNAVAILABLE
from tests.support.native_store import grant
from tests.support.pg_locks import table_locked

PASSWORD = "Example-passw0rd!"
# Statements wait far longer than a request waits for a connection of the pool.
STATEMENT_TIMEOUT = "3"
POOL_TIMEOUT = "0.3"
# The default pool of the native store: 5 connections and 10 more on demand.
POOL_CONNECTIONS = 15


@dataclass(frozen=True)
class Credentials:
    bearer: dict[str, str]
    key: dict[str, str]
    key_id: str


@pytest.fixture(scope="module")
def own_server() -> Iterator[postgres.Server]:
    """A private cluster for the module, which the tests may restart."""
    server = postgres.acquire_own()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="module")
def example_environment(own_server: postgres.Server) -> Iterator[dict[str, str]]:
    """The README's variables on the private cluster, with short database time limits."""
    env = {
        "KAVEX_DATABASE_URL": own_server.async_url("postgres"),
        "KAVEX_SECRET_KEY": secrets.token_urlsafe(32),
        "KAVEX_ENCRYPTION_KEY": Fernet.generate_key().decode(),
        "KAVEX_CRYPTO_BCRYPT_ROUNDS": "4",
        "KAVEX_DATABASE_CONNECT_TIMEOUT": "2",
        "KAVEX_DATABASE_STATEMENT_TIMEOUT": STATEMENT_TIMEOUT,
        "KAVEX_DATABASE_POOL_TIMEOUT": POOL_TIMEOUT,
        "DJANGO_SECRET_KEY": secrets.token_urlsafe(32),
    }
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)  # for the gateway this process builds
        yield env


async def _new_key(gateway: Any, scopes: list[str]) -> tuple[str, str]:
    provider = gateway.api_key_provider
    record, key = await provider.create_api_key(
        f"probe-{secrets.token_hex(4)}", ApiKeyTier.ORGANIZATION, "default", scopes=scopes
    )
    return record.id, key


async def _make_credentials() -> Credentials:
    gateway = build_gateway()
    try:
        created = await gateway.create_user_with_password(
            UserCreateInput(email="reader@example.com"), PASSWORD, "default"
        )
        await grant(gateway.user_store, "reports:read", user_id=created.value.id)
        login = await gateway.authenticate(
            PasswordCredentials(email="reader@example.com", password=PASSWORD), "default"
        )
        assert login.token is not None, login.error
        key_id, key = await _new_key(gateway, ["status:read"])
    finally:
        await gateway.close()
    return Credentials(
        {"Authorization": f"Bearer {login.token.access_token}"}, {"X-API-Key": key}, key_id
    )


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(_make_credentials())


@pytest.fixture(scope="module", params=["uvicorn", "gunicorn"])
def served(
    request: pytest.FixtureRequest, example_environment: dict[str, str], credentials: Credentials
) -> Iterator[Served]:
    # One gunicorn worker with more threads than the pool has connections, so that one
    # process's requests can use the whole pool.
    arguments = (
        ["--workers", "1", "--threads", "32", "examples.django_service.wsgi"]
        if request.param == "gunicorn"
        else None
    )
    with serving(request.param, example_environment, arguments) as server:
        yield server
        server.assert_alive()


def _get(client: httpx.Client, path: str, headers: dict[str, str]) -> httpx.Response:
    # The example admits the host name "localhost" only.
    return client.get(path, headers={"Host": "localhost", **headers})


def _routes(credentials: Credentials) -> dict[str, dict[str, str]]:
    return {
        "/reports/": credentials.bearer,
        "/api/reports/": credentials.bearer,
        "/api/status/": credentials.key,
    }


def _unavailable(response: httpx.Response) -> bool:
    return response.status_code == 503 and UNAVAILABLE in response.text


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
            held_up = _get(client, path, headers)
        after = _get(client, path, headers)
    assert (held_up.status_code, after.status_code) == (503, 200), held_up.text[:200]
    assert _unavailable(held_up)


def test_a_full_pool_is_answered_503_at_once(
    served: Served, credentials: Credentials, own_server: postgres.Server
) -> None:
    """With every connection waiting on a locked table, requests that need none of it are
    answered 503 after the short wait for a connection, not after the statements' limit."""
    limits = httpx.Limits(max_connections=64, max_keepalive_connections=64)
    with (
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


# Each server the README names for the example, as (server, arguments).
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
            "uvicorn.workers.UvicornWorker",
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


def _denials(own_server: postgres.Server, key_id: str) -> int:
    """The permission-denied events stored for the key (its actor id is cut to the column)."""
    with psycopg2.connect(own_server.dsn("postgres")) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT count(*) FROM kavex.audit_events"
            " WHERE event_type = 'permission_denied' AND %s LIKE user_id || '%%'",
            (f"api_key:{key_id}",),
        )
        row = cur.fetchone()
    conn.close()
    return int(row[0]) if row else 0


@pytest.mark.parametrize("case", SHUTDOWN_CASES)
def test_every_audit_event_of_an_answered_request_is_kept_at_shutdown(
    case: str, example_environment: dict[str, str], own_server: postgres.Server
) -> None:
    server, arguments = SHUTDOWN_CASES[case]

    async def unscoped_key() -> tuple[str, str]:
        gateway = build_gateway()
        try:
            return await _new_key(gateway, [])
        finally:
            await gateway.close()

    key_id, key = asyncio.run(unscoped_key())
    with serving(server, example_environment, arguments) as served:
        with httpx.Client(base_url=served.base_url, timeout=30) as client:
            # A key without the route's scope: each refusal is audited.
            refused = sum(
                _get(client, "/api/status/", {"X-API-Key": key}).status_code == 403
                for _ in range(20)
            )
        served.stop()
    assert (refused, _denials(own_server, key_id)) == (20, 20)
