"""The documented FastAPI service when its database is away: a login while the store is
unreachable is answered 503, not 401, and a start against a database that never answers ends
within the connection time limit the environment sets, with one line and a failed status."""

from __future__ import annotations

import asyncio
import logging
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest

from examples.add_user import add_user
from examples.fastapi_app import app
from kavex.fastapi.dependencies import reset_global_state
from tests.examples.conftest import EXAMPLE_SETTINGS
from tests.support.asgi_server import serve
from tests.support.native_outage import UNAVAILABLE
from tests.support.postgres import Server
from tests.support.server_commands import gunicorn, uvicorn
from tests.support.silent_server import silent_server

ROOT = Path(__file__).resolve().parents[2]
PASSWORD = "Example-passw0rd!"


def _environment(database_url: str) -> dict[str, str]:
    return {
        "KAVEX_DATABASE_URL": database_url,
        **EXAMPLE_SETTINGS,
        "KAVEX_CRYPTO_BCRYPT_ROUNDS": "4",
    }


@pytest.fixture
def served_on_own_server(
    haltable_pg_server: Server, monkeypatch: pytest.MonkeyPatch
) -> Iterator[str]:
    """The service under uvicorn on loopback, its store on a server the test may halt."""
    for name, value in _environment(haltable_pg_server.async_url("postgres")).items():
        monkeypatch.setenv(name, value)
    try:
        with serve(app, lifespan="on") as url:
            yield url
    finally:
        reset_global_state()


def test_a_login_while_the_store_is_away_is_answered_503(
    served_on_own_server: str,
    haltable_pg_server: Server,
    caplog: pytest.LogCaptureFixture,
) -> None:
    asyncio.run(add_user("ada@example.com", PASSWORD))
    body = {"email": "ada@example.com", "password": PASSWORD}
    with httpx.Client(base_url=served_on_own_server, timeout=30) as client:
        assert client.post("/login", json=body).status_code == 200
        haltable_pg_server.halt()
        with caplog.at_level(logging.INFO):
            login = client.post("/login", json=body)
    assert (login.status_code, login.json()) == (503, {"detail": UNAVAILABLE})
    # One line for the operator, naming the store; no traceback.
    assert "Provider 'postgresql' unreachable" in caplog.text
    assert [record.getMessage() for record in caplog.records if record.exc_info] == []


# Each server the service may run under, as the command that serves it; gunicorn's master must
# stop, not start workers anew.
SERVERS = {
    "uvicorn": uvicorn,
    "gunicorn asgi": lambda: gunicorn("-k", "asgi"),
    "gunicorn with uvicorn's worker": lambda: gunicorn("-k", "uvicorn_worker.UvicornWorker"),
}


@pytest.mark.parametrize("server", SERVERS)
def test_a_start_against_a_silent_database_ends_within_the_connect_timeout(server: str) -> None:
    with silent_server() as silent:
        env = {
            **os.environ,
            **_environment(f"postgresql+asyncpg://app:secret@127.0.0.1:{silent.port}/app"),
            "KAVEX_DATABASE_CONNECT_TIMEOUT": "1",
        }
        try:
            done = subprocess.run(
                [sys.executable, "-m", *SERVERS[server](), "examples.fastapi_app:app"],
                cwd=ROOT,
                env=env,
                capture_output=True,
                text=True,
                timeout=60,
            )
        except subprocess.TimeoutExpired as exc:
            pytest.fail(f"the start did not end: {exc.stderr!r}")
        # One connection tried, so one wait of connect_timeout: the start gives up on it.
        assert silent.accepted == 1
    assert done.returncode != 0
    # One line names the fault: no traceback, no worker started again after it.
    assert done.stderr.count("Cannot start: ") == 1, done.stderr
    # The wait and its setting, as the command line names them.
    said = "Cannot start: no answer within 1 s; KAVEX_DATABASE_CONNECT_TIMEOUT sets the wait"
    assert said in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert "secret" not in done.stderr
