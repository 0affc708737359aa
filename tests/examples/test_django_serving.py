"""The documented Django example served as its users serve it: under uvicorn (ASGI) and gunicorn
(WSGI), on loopback, over the native store on the module's database.

Every route answers by the credential it is given, in a row and concurrently; afterwards no
connection of the database is left inside a transaction, nothing another process needs is
locked, and each request checked its credential once.
"""

from __future__ import annotations

import asyncio
import itertools
import os
import re
import secrets
import subprocess
import sys
import time
from collections import Counter
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import httpx
import psycopg2
import psycopg2.errors
import pytest

from examples.native_gateway import build_gateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from tests.conftest import TestDatabase
from tests.examples.conftest import EXAMPLE_SETTINGS
from tests.support.django_example_server import ROOT, Served, serving
from tests.support.native_store import grant, of_the_call
from tests.support.server_commands import gunicorn, uvicorn

PASSWORD = "Example-passw0rd!"
SERVERS = ["uvicorn", "gunicorn"]


@dataclass(frozen=True)
class Credentials:
    headers: dict[str, dict[str, str]]
    reader_id: str
    key_id: str
    key: str


@pytest.fixture(scope="module")
def example_environment(native_database: TestDatabase) -> Iterator[dict[str, str]]:
    """The variables of the documented setup, on the module's database; cheap bcrypt rounds."""
    env = {
        "KAVEX_DATABASE_URL": native_database.async_url,
        **EXAMPLE_SETTINGS,
        "KAVEX_CRYPTO_BCRYPT_ROUNDS": "4",
        "DJANGO_SECRET_KEY": secrets.token_urlsafe(32),
    }
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)  # for the gateway this process builds
        yield env


async def _make_credentials() -> Credentials:
    gateway = build_gateway()
    try:
        tokens = {}
        ids = {}
        for name in ("reader", "stranger"):
            created = await gateway.create_user_with_password(
                UserCreateInput(email=f"{name}@example.com"), PASSWORD, "default"
            )
            ids[name] = created.value.id
            login = await gateway.authenticate(
                PasswordCredentials(email=f"{name}@example.com", password=PASSWORD), "default"
            )
            assert login.token is not None, login.error
            tokens[name] = login.token.access_token
        await grant(gateway.user_store, "reports:read", user_id=ids["reader"])
        provider: Any = gateway.api_key_provider
        record, key = await provider.create_api_key(
            "probe", ApiKeyTier.ORGANIZATION, "default", scopes=["status:read"]
        )
        _, unscoped = await provider.create_api_key("other", ApiKeyTier.ORGANIZATION, "default")
    finally:
        await gateway.close()
    headers = {
        "none": {},
        "reader": {"Authorization": f"Bearer {tokens['reader']}"},
        "stranger": {"Authorization": f"Bearer {tokens['stranger']}"},
        "forged": {"Authorization": "Bearer not-a-token"},
        "key": {"X-API-Key": key},
        "unscoped key": {"X-API-Key": unscoped},
        "unknown key": {"X-API-Key": "kavex_not-a-key"},
    }
    return Credentials(headers, ids["reader"], record.id, key)


@pytest.fixture(scope="module")
def credentials(example_environment: dict[str, str]) -> Credentials:
    return asyncio.run(_make_credentials())


@pytest.fixture(scope="module", params=SERVERS)
def served(
    request: pytest.FixtureRequest, example_environment: dict[str, str], credentials: Credentials
) -> Iterator[Served]:
    with serving(request.param, example_environment) as server:
        yield server
        server.assert_alive()


# (route, credential, status)
ANSWERS = [
    ("/reports/", "reader", 200),
    ("/reports/", "none", 401),
    ("/reports/", "forged", 401),
    ("/reports/", "key", 401),
    ("/reports/", "stranger", 403),
    ("/api/reports/", "reader", 200),
    ("/api/reports/", "none", 401),
    ("/api/reports/", "forged", 401),
    ("/api/reports/", "key", 401),
    ("/api/reports/", "stranger", 403),
    ("/api/status/", "key", 200),
    ("/api/status/", "none", 401),
    ("/api/status/", "unknown key", 401),
    ("/api/status/", "reader", 401),
    ("/api/status/", "unscoped key", 403),
]


def _get(client: httpx.Client, path: str, headers: dict[str, str]) -> httpx.Response:
    # The example admits the host name "localhost" only.
    return client.get(path, headers={"Host": "localhost", **headers})


def _expected_body(path: str, credentials: Credentials) -> dict[str, Any]:
    if path == "/api/status/":
        return {"status": "ok", "key": "probe"}
    return {"user": credentials.reader_id, "reports": ["q1", "q2"]}


def _answer_is_right(
    response: httpx.Response, path: str, status: int, credentials: Credentials
) -> bool:
    if response.status_code != status:
        return False
    return status != 200 or response.json() == _expected_body(path, credentials)


def _faults_at_rest(database: TestDatabase, credentials: Credentials) -> list[str]:
    """What is wrong once the requests are done: connections of the database still inside a
    transaction, and a key that another process cannot lock at once or does not admit."""
    faults = []
    with psycopg2.connect(database.sync_url) as conn, conn.cursor() as cur:
        deadline = time.monotonic() + 10  # a transaction still finishing may take a moment
        while True:
            cur.execute(
                "SELECT state, query FROM pg_stat_activity WHERE datname = %s"
                " AND state LIKE 'idle in transaction%%' AND pid <> pg_backend_pid()",
                (database.name,),
            )
            stuck = cur.fetchall()
            if not stuck or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        faults += [f"{state}: {query}" for state, query in stuck]
        try:
            cur.execute(
                "SELECT id FROM kavex.api_keys WHERE id = %s FOR UPDATE NOWAIT",
                (credentials.key_id,),
            )
        except psycopg2.errors.LockNotAvailable:
            return [*faults, "the key's row is locked"]  # checking it would wait
        finally:
            conn.rollback()

    async def check_key() -> Any:
        gateway = build_gateway()
        try:
            return await gateway.api_key_provider.validate_api_key(credentials.key)  # type: ignore[union-attr]
        finally:
            await gateway.close()

    identity = asyncio.run(check_key())
    if identity is None or identity.name != "probe":
        faults.append("another process does not admit the key")
    return faults


def test_each_route_answers_by_the_credential(
    served: Served, credentials: Credentials, native_database: TestDatabase
) -> None:
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        wrong = [
            (path, who, status, response.status_code, response.text[:200])
            for path, who, status in ANSWERS
            for response in [_get(client, path, credentials.headers[who])]
            if not _answer_is_right(response, path, status, credentials)
        ]
    served.assert_alive()
    assert (wrong, _faults_at_rest(native_database, credentials)) == ([], [])


def test_many_requests_in_a_row_and_concurrently(
    served: Served, credentials: Credentials, native_database: TestDatabase
) -> None:
    calls = [ANSWERS[i % len(ANSWERS)] for i in range(60)]
    with httpx.Client(base_url=served.base_url, timeout=30) as client:

        def call(case: tuple[str, str, int]) -> tuple[str, str, int, int] | None:
            path, who, status = case
            response = _get(client, path, credentials.headers[who])
            if _answer_is_right(response, path, status, credentials):
                return None
            return path, who, status, response.status_code

        in_a_row = [call(case) for case in calls]
        with ThreadPoolExecutor(8) as pool:
            concurrently = list(pool.map(call, calls))
    served.assert_alive()
    wrong = [answer for answer in in_a_row + concurrently if answer is not None]
    assert (wrong, _faults_at_rest(native_database, credentials)) == ([], [])


def _main_table(select: str) -> str:
    """The table of a SELECT's own FROM clause, passing over those of its subqueries."""
    depth = 0
    words = select.replace("(", " ( ").replace(")", " ) ").split()
    for word, following in itertools.pairwise(words):
        depth += {"(": 1, ")": -1}.get(word, 0)
        if depth == 0 and word == "FROM":
            return following
    return ""


def _credential_statements(lines: list[str]) -> Counter[str]:
    """The credential look-ups among statements: of sessions, users, keys, and key use."""
    kinds: Counter[str] = Counter()
    for line in lines:
        if line.startswith("UPDATE kavex.api_keys SET last_used_at"):
            kinds["last_used_at update"] += 1
        elif line.startswith("SELECT"):
            table = _main_table(line)
            if table in ("kavex.sessions", "kavex.users", "kavex.api_keys"):
                kinds[f"{table.removeprefix('kavex.')} look-up"] += 1
    return kinds


@pytest.mark.parametrize(
    ("path", "who", "expected"),
    [
        # The session row with its user and role names: one statement.
        ("/reports/", "reader", {"sessions look-up": 1}),
        ("/api/reports/", "reader", {"sessions look-up": 1}),
        ("/api/status/", "key", {"api_keys look-up": 1}),
    ],
)
def test_each_request_checks_its_credential_once(
    served: Served, credentials: Credentials, path: str, who: str, expected: dict[str, int]
) -> None:
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        assert _get(client, path, credentials.headers[who]).status_code == 200  # warmed up
        for _ in range(3):
            before = len(served.statements())
            assert _get(client, path, credentials.headers[who]).status_code == 200
            sent = served.statements()[before:]
            counted = _credential_statements(sent)
            updates = counted.pop("last_used_at update", 0)
            assert (dict(counted), updates <= 1) == (expected, True), sent


@pytest.mark.parametrize("path", ["/reports/", "/api/reports/"])
def test_a_permission_guarded_request_sends_one_statement(
    served: Served, credentials: Credentials, path: str
) -> None:
    # The session, its user and the user's permissions: the decorator and the REST
    # framework's permission class answer from what the session check read.
    with httpx.Client(base_url=served.base_url, timeout=30) as client:
        assert _get(client, path, credentials.headers["reader"]).status_code == 200  # warmed up
        for _ in range(3):
            before = len(served.statements())
            assert _get(client, path, credentials.headers["reader"]).status_code == 200
            sent = of_the_call(served.statements()[before:])
            assert len(sent) == 1, sent


def test_the_project_is_managed_through_its_manage_module(
    example_environment: dict[str, str],
) -> None:
    done = subprocess.run(
        [sys.executable, "-m", "examples.django_service.manage", "check"],
        cwd=ROOT,
        env={**os.environ, **example_environment},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert "System check identified no issues" in done.stdout


def test_under_gunicorn_the_master_and_its_workers_log_in_one_time_zone(
    example_environment: dict[str, str],
) -> None:
    """Django sets each worker's time zone from the settings as it loads them: at Django's
    default the workers' lines would read Chicago's time beside the master's UTC."""
    with serving("gunicorn", {**example_environment, "TZ": "UTC"}) as server:
        answered = httpx.get(f"{server.base_url}/reports/", timeout=60)
        assert answered.status_code == 401  # a worker has loaded the settings
        server.stop()  # each worker says it exits, in its zone
        logged = server.output.read_text()
    offsets = re.findall(r"^\[\d{4}-\d\d-\d\d [\d:]{8} ([+-]\d{4})\]", logged, re.MULTILINE)
    assert "Worker exiting" in logged, logged
    assert set(offsets) == {"+0000"}, logged


# Each road the documentation starts the example by, as its command line.
ROADS = {
    "manage.py check": lambda: ["examples.django_service.manage", "check"],
    # The development server, its reloader on: Django restarts a child that ends with 3.
    "manage.py runserver": lambda: ["examples.django_service.manage", "runserver", "127.0.0.1:0"],
    "uvicorn": lambda: [*uvicorn(), "examples.django_service.asgi:application"],
    "gunicorn": lambda: [*gunicorn("--threads", "8"), "examples.django_service.wsgi"],
    "gunicorn --preload": lambda: [*gunicorn("--preload"), "examples.django_service.wsgi"],
    "gunicorn asgi": lambda: [*gunicorn("-k", "asgi"), "examples.django_service.asgi:application"],
    "gunicorn with uvicorn's worker": lambda: [
        *gunicorn("-k", "uvicorn_worker.UvicornWorker"),
        "examples.django_service.asgi:application",
    ],
}


# A setting the records refuse, and what the one line must name; the value stays out of it.
REFUSED_SETTINGS = {
    "KAVEX_SECRET_KEY": ("short-secret-value", "secret_key is too short"),
    "KAVEX_CRYPTO_BCRYPT_ROUNDS": ("99", "bcrypt_rounds: Input should be less than or equal to 31"),
    # Never a default in its place: new secrets under Fernet beside keys meant for AES-256-GCM.
    "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM": ("rot13", "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM names no"),
    "KAVEX_CRYPTO_ARGON2_TIME_COST": (
        "many",
        "KAVEX_CRYPTO_ARGON2_TIME_COST is not a whole number",
    ),
    # Refused as the store is made, not by the first secret it stores.
    "KAVEX_CRYPTO_ENCRYPTION_KEYS": ("1:zz", "Invalid AES-256-GCM key for version 1"),
}
STARTS = {
    "django check": ["examples.django_service.manage", "check"],
    "fastapi under uvicorn": ["uvicorn", "examples.fastapi_app:app", "--port", "0"],
}


@pytest.mark.parametrize("start", STARTS)
@pytest.mark.parametrize("name", REFUSED_SETTINGS)
def test_a_refused_setting_is_named_in_the_one_line(
    example_environment: dict[str, str], start: str, name: str
) -> None:
    value, named = REFUSED_SETTINGS[name]
    env = {**os.environ, **example_environment, name: value}
    done = subprocess.run(
        [sys.executable, "-m", *STARTS[start]],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode != 0
    (said,) = [line for line in done.stderr.splitlines() if "Cannot start: " in line]
    assert named in said, done.stderr
    assert value not in said
    assert "Traceback" not in done.stderr


NATIVE_PAGE = "docs/native-store.md"
DJANGO_PAGE = "docs/django.md"


@pytest.mark.parametrize(
    ("road", "missing", "page"),
    [
        *[(road, "KAVEX_DATABASE_URL", NATIVE_PAGE) for road in ROADS],  # at the app's start
        ("manage.py runserver", "DJANGO_SECRET_KEY", DJANGO_PAGE),  # with Django's settings
        ("gunicorn", "DJANGO_SECRET_KEY", DJANGO_PAGE),
    ],
)
def test_a_start_without_a_setting_ends_with_one_line(
    example_environment: dict[str, str], road: str, missing: str, page: str
) -> None:
    env = {**os.environ, **example_environment}
    del env[missing]
    try:
        done = subprocess.run(
            [sys.executable, "-m", *ROADS[road]()],
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired as exc:  # gunicorn booting worker after worker, say
        pytest.fail(f"the start did not end: {exc.stderr!r}")
    assert done.returncode != 0
    # The fault in one line; no traceback, no worker started again after it.
    said = [line for line in done.stderr.splitlines() if missing in line]
    assert said == [f"Cannot start: {missing} is not set (see {page})"], done.stderr
    assert "Traceback" not in done.stderr
