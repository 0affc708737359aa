"""The documented services over a store whose schema cannot be brought up to date (two accounts
of one organisation whose addresses differ only in letter case stop version 16): the FastAPI
service ends its start in one line, and the Django service, which starts without asking the
database, answers every road 503 rather than take valid credentials for bad ones."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from collections.abc import Iterator

import httpx
import psycopg2
import pytest

from tests.conftest import TestDatabase
from tests.examples.conftest import EXAMPLE_SETTINGS
from tests.support.django_example_server import ROOT, serving
from tests.support.example_store import Credentials, make_credentials
from tests.support.native_migrations import runner_for
from tests.support.native_outage import django_unavailable
from tests.support.server_commands import uvicorn


@pytest.fixture(scope="module")
def behind(native_database: TestDatabase) -> Iterator[tuple[dict[str, str], Credentials]]:
    """Valid credentials on a store taken back to version 15 and then given an address twice."""
    env = {
        "KAVEX_DATABASE_URL": native_database.async_url,
        **EXAMPLE_SETTINGS,
        "KAVEX_CRYPTO_BCRYPT_ROUNDS": "4",
        "DJANGO_SECRET_KEY": "d" * 50,
    }
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)
        credentials = asyncio.run(make_credentials())
    with runner_for(native_database.async_url) as runner:
        # Back to version 15, which lets one organisation hold an address in two cases.
        newest = runner.get_current_version()  # type: ignore[attr-defined]
        runner.rollback(steps=newest - 15, force=True)  # type: ignore[attr-defined]
    with psycopg2.connect(native_database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "INSERT INTO kavex.users (id, username, email, is_active, is_verified,"
            " organization_id) VALUES ('twin', 'twin', 'READER@example.com', true, false,"
            " 'default')"
        )
    yield env, credentials


def test_the_django_service_answers_every_road_503(
    behind: tuple[dict[str, str], Credentials],
) -> None:
    env, credentials = behind
    routes = {
        "/reports/": credentials.bearer,
        "/api/reports/": credentials.bearer,
        "/api/status/": credentials.key,
    }
    with serving("uvicorn", env) as served, httpx.Client(base_url=served.base_url) as client:
        answers = {
            path: client.get(path, headers={"Host": "localhost", **headers})
            for path, headers in routes.items()
        }
        served.assert_alive()
    assert {path: (a.status_code, a.json()) for path, a in answers.items()} == {
        path: (503, django_unavailable(path)) for path in routes
    }


def test_the_fastapi_service_ends_its_start_in_one_line(
    behind: tuple[dict[str, str], Credentials],
) -> None:
    env, _ = behind
    done = subprocess.run(
        [sys.executable, "-m", *uvicorn(), "examples.fastapi_app:app"],
        cwd=ROOT,
        env={**os.environ, **env},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode != 0
    (said,) = [line for line in done.stderr.splitlines() if "Cannot start: " in line]
    assert "share an e-mail address in different letter case" in said
    assert "Traceback" not in done.stderr
