"""The one line a failed start prints shows the database URL's password nowhere, and hides
nothing else: not the letters of the schemes to use, nor the host's or the port's digits."""

from __future__ import annotations

import os
import secrets
import subprocess
import sys

import pytest

from kavex.providers.native.database_url import EXPECTED_FORM
from tests.cli.conftest import KAVEX
from tests.examples.conftest import EXAMPLE_SETTINGS
from tests.support.closed_port import closed_port
from tests.support.django_example_server import ROOT
from tests.support.server_commands import uvicorn

ROADS = {
    "kavex db version": [str(KAVEX), "db", "version"],
    "fastapi under uvicorn": [sys.executable, "-m", *uvicorn(), "examples.fastapi_app:app"],
    "django check": [sys.executable, "-m", "examples.django_service.manage", "check"],
}


@pytest.mark.parametrize(
    ("road", "database"),
    [
        *[(road, "foreign") for road in ROADS],
        # Django's check builds the gateway without connecting: only the others meet the port.
        ("kavex db version", "closed port"),
        ("fastapi under uvicorn", "closed port"),
    ],
)
def test_the_failed_start_hides_the_password_and_nothing_else(road: str, database: str) -> None:
    port = str(closed_port())
    # Passwords equal to the user, and to a piece of the host and the port.
    url = {
        "foreign": "postgres://postgres:postgres@db:5432/app",
        "closed port": f"postgresql://app:1@127.0.0.1:{port}/app",
    }[database]
    env = {
        **os.environ,
        **EXAMPLE_SETTINGS,
        "KAVEX_DATABASE_URL": url,
        "KAVEX_DATABASE_CONNECT_TIMEOUT": "2",
        "DJANGO_SECRET_KEY": secrets.token_urlsafe(32),
    }
    done = subprocess.run(
        ROADS[road], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode not in (0, None)
    assert "[REDACTED]" not in done.stderr and "Traceback" not in done.stderr, done.stderr
    # The one line: the command's error, or the example's among the server's own lines.
    marker = "ERROR: " if road.startswith("kavex") else "Cannot start: "
    (said,) = [line for line in done.stderr.splitlines() if marker in line]
    if database == "foreign":
        assert EXPECTED_FORM in said, said
    else:
        assert "127.0.0.1" in said and port in said, said
