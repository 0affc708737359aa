"""Native users end to end: login, middleware, views, errors; under WSGI-style requests, ASGI
and a threaded WSGI server, on a real native provider."""

from __future__ import annotations

import asyncio
import json
import logging
import threading
import urllib.error
import urllib.request
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import pytest
from django.contrib.auth import authenticate
from django.test import AsyncClient, Client, RequestFactory
from sqlalchemy import text

from kavex.core.crypto_config import CryptoConfig
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.user import User
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_on_bridge, run_sync
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.auth import NativeAuthMixin
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.mixins.session import NativeSessionMixin
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from tests.conftest import TestDatabase
from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY
from tests.support.hashing_threads import hashing_threads_busy
from tests.support.native_migrations import connect
from tests.support.native_outage import DJANGO_UNAVAILABLE
from tests.support.native_store import add_organization
from tests.support.wsgi_server import serve_wsgi

PASSWORD = "A-long-native-Passw0rd!"


class NativeProvider(NativeBaseMixin, NativeAuthMixin, NativeSessionMixin, NativeUserStoreMixin):
    """The native capabilities a Django project signs users in with."""


@dataclass
class Native:
    gateway: IAMGateway
    provider: Any
    organization_id: str

    async def add_user(self, name: str) -> User:
        return await self.provider.create_user_with_password(
            UserCreateInput(email=f"{name}@example.com", username=name),
            PASSWORD,
            self.organization_id,
        )

    async def login(self, user: User) -> str:
        result = await self.gateway.authenticate(
            PasswordCredentials(email=user.email, password=PASSWORD), self.organization_id
        )
        assert result.is_ok, result
        return result.token.access_token  # type: ignore[union-attr]

    def headers(self, token: str) -> dict[str, str]:
        return {"Authorization": f"Bearer {token}", "X-Organization-ID": self.organization_id}


async def open_native(database: TestDatabase) -> Native:
    provider = NativeProvider(
        NativeConfig(
            database_url=database.async_url,
            secret_key=TEST_SECRET_KEY,
            encryption_key=TEST_ENCRYPTION_KEY,
            crypto_config=CryptoConfig(bcrypt_rounds=4),
        )
    )
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    return Native(gateway, provider, await add_organization(provider))


@pytest.fixture(scope="module")
def bridged(native_database: TestDatabase) -> Iterator[Native]:
    """A native stack living on the sync bridge's loop, as under WSGI."""
    native = run_sync(open_native(native_database))
    try:
        yield native
    finally:
        run_sync(native.gateway.close())


@pytest.fixture
def native(bridged: Native) -> Native:
    set_iam_gateway(bridged.gateway)
    return bridged


def test_a_native_user_signs_in_and_the_view_sees_them(native: Native) -> None:
    user = run_sync(native.add_user("ada"))
    token = run_sync(native.login(user))
    client = Client()
    response = client.get("/me/", headers=native.headers(token))
    assert response.status_code == 200
    assert response.json() == {
        "user": user.id,
        "organization": native.organization_id,
        "api_key": None,
    }
    assert client.get("/me-async/", headers=native.headers(token)).json()["user"] == user.id


def test_outside_the_exempt_paths_a_request_needs_a_native_session(native: Native) -> None:
    user = run_sync(native.add_user("bob"))
    token = run_sync(native.login(user))
    run_sync(native.gateway.logout(token, native.organization_id))
    client = Client()
    for headers in ({}, native.headers(token), native.headers("not.a.token")):
        response = client.get("/me/", headers=headers)
        assert response.status_code == 401
        assert response.json()["error"] == "authentication_required"
    assert client.get("/public/me/", headers=native.headers(token)).status_code == 200


def test_errors_of_native_requests_map_to_json_answers(native: Native) -> None:
    token = run_sync(native.login(run_sync(native.add_user("cy"))))
    response = Client().get("/fail/permission/", headers=native.headers(token))
    assert response.status_code == 403
    assert response.json() == {
        "error": "permission_denied",
        "message": "Permission denied",
        "details": {"permission": "reports:read"},
    }


def test_the_backend_logs_a_native_user_into_django(native: Native) -> None:
    user = run_sync(native.add_user("dee"))
    request = RequestFactory().get("/")
    django_user = authenticate(
        request,
        username="dee@example.com",
        password=PASSWORD,
        organization_id=native.organization_id,
    )
    assert django_user is not None and django_user.kavex_id == user.id
    assert request.kavex_user.id == user.id
    assert (
        authenticate(
            None, username="dee", password="wrong password", organization_id=native.organization_id
        )
        is None
    )


async def test_under_asgi_a_native_user_signs_in(native: Native) -> None:
    # Under ASGI too the gateway runs on the bridge's loop, where the stack's pool lives.
    user = await run_on_bridge(native.add_user("eve"))
    token = await run_on_bridge(native.login(user))
    client = AsyncClient()
    response = await client.get("/me-async/", headers=native.headers(token))
    assert response.status_code == 200
    assert response.json()["user"] == user.id
    assert (await client.get("/me-async/")).status_code == 401
    failed = await client.get("/fail-async/outage/", headers=native.headers(token))
    assert (failed.status_code, failed.json()["message"]) == (
        503,
        "Service temporarily unavailable",
    )


@pytest.fixture
def server() -> Iterator[str]:
    """Django's threaded WSGI server on 127.0.0.1, serving the test project."""
    from django.core.handlers.wsgi import WSGIHandler

    with serve_wsgi(WSGIHandler()) as url:
        yield url


def fetch(url: str, headers: dict[str, str]) -> tuple[int, Any]:
    request = urllib.request.Request(url, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def test_a_threaded_server_serves_concurrent_native_sessions(
    native: Native, server: str, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.DEBUG, "kavex")
    users = [run_sync(native.add_user(f"worker{n}")) for n in range(4)]
    tokens = {user.id: run_sync(native.login(user)) for user in users}
    calls = [(user_id, token) for user_id, token in tokens.items() for _ in range(6)]

    def call(pair: tuple[str, str]) -> tuple[str, int, Any]:
        user_id, token = pair
        path = "/me/" if len(user_id) % 2 else "/me-async/"
        return (user_id, *fetch(server + path, native.headers(token)))

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(call, calls))
    assert [(status, body["user"]) for _, status, body in answers] == [
        (200, user_id) for user_id, _, _ in answers
    ]
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert fetch(server + "/me/", {})[0] == 401


def _post(url: str, body: dict[str, str]) -> tuple[int, str | None, Any]:
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status, response.headers.get("Retry-After"), json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("Retry-After"), json.loads(error.read())


def test_a_login_that_gets_no_hashing_thread_in_time_answers_503_with_retry_after(
    native: Native, server: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    user = run_sync(native.add_user("queued"))
    login = {"email": user.email or "", "password": PASSWORD}
    login["organization_id"] = native.organization_id
    with hashing_threads_busy(monkeypatch):
        busy = _post(server + "/public/login/", login)
    assert busy == (503, "1", DJANGO_UNAVAILABLE)
    assert _post(server + "/public/login/", login) == (200, None, {"user": user.id})


class Failed(Exception):
    pass


def _stuck_in_transaction(database: TestDatabase) -> list[Any]:
    with connect(database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT state FROM pg_stat_activity WHERE datname = %s"
            " AND state LIKE 'idle in transaction%%'",
            (database.name,),
        )
        return cur.fetchall()


def _take_row_lock_without_waiting(database: TestDatabase, user_id: str) -> None:
    with connect(database.sync_url) as conn, conn.cursor() as cur:
        cur.execute("SELECT id FROM kavex.users WHERE id = %s FOR UPDATE NOWAIT", (user_id,))
        conn.rollback()


@pytest.mark.parametrize("ending", ["raises", "raises in a thread", "is cancelled"])
async def test_a_failed_bridged_operation_leaves_no_transaction_open(
    native: Native, native_database: TestDatabase, ending: str
) -> None:
    user = await run_on_bridge(native.add_user(f"lock-{ending.replace(' ', '-')}"))
    locked, closed = threading.Event(), threading.Event()

    async def lock_then_fail() -> None:
        try:
            async with native.provider._session_factory() as session:
                await session.execute(
                    text("SELECT id FROM kavex.users WHERE id = :id FOR UPDATE"), {"id": user.id}
                )
                locked.set()
                if ending != "is cancelled":
                    raise Failed
                await asyncio.Event().wait()
        finally:
            closed.set()

    if ending == "raises":
        with pytest.raises(Failed):
            await run_on_bridge(lock_then_fail())
    elif ending == "raises in a thread":
        with pytest.raises(Failed):
            await asyncio.to_thread(run_sync, lock_then_fail())
    else:
        caller = asyncio.ensure_future(run_on_bridge(lock_then_fail()))
        assert await asyncio.to_thread(locked.wait, 10)
        caller.cancel()
        with pytest.raises(asyncio.CancelledError):
            await caller
    assert await asyncio.to_thread(closed.wait, 10)  # the session is closed on the bridge
    assert _stuck_in_transaction(native_database) == []
    _take_row_lock_without_waiting(native_database, user.id)
