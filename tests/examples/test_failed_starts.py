"""A start with a setting missing ends by itself under each server the documentation names, with one
"Cannot start" line per process that read the setting and a failed status; no server starts
the application again after it (but for uvicorn's supervisor, below), and none adds a traceback
of its own."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from tests.examples.conftest import EXAMPLE_SETTINGS
from tests.support.django_example_server import ROOT
from tests.support.server_commands import gunicorn, uvicorn

DJANGO_ASGI = "examples.django_service.asgi:application"
DJANGO_WSGI = "examples.django_service.wsgi"
FASTAPI = "examples.fastapi_app:app"

# Each form: its command line, and how many processes read the settings (one line each).
FORMS = {
    "django runserver": (["examples.django_service.manage", "runserver", "127.0.0.1:0"], 1),
    "django under uvicorn": ([*uvicorn(), DJANGO_ASGI], 1),
    "django under uvicorn --workers 4": ([*uvicorn(), "--workers", "4", DJANGO_ASGI], 4),
    "django under gunicorn sync": ([*gunicorn(), DJANGO_WSGI], 1),
    # Several workers read the settings in the master once, as the documentation has it.
    "django under gunicorn gthread --workers 4 --preload": (
        [*gunicorn("--workers", "4", "--threads", "8", "--preload"), DJANGO_WSGI],
        1,
    ),
    "django under gunicorn with uvicorn's worker --workers 4 --preload": (
        [
            *gunicorn("-k", "uvicorn_worker.UvicornWorker", "--workers", "4", "--preload"),
            DJANGO_ASGI,
        ],
        1,
    ),
    "fastapi under uvicorn": ([*uvicorn(), FASTAPI], 1),
    "fastapi under uvicorn --workers 4": ([*uvicorn(), "--workers", "4", FASTAPI], 4),
    "fastapi under gunicorn with uvicorn's worker --workers 4": (
        [*gunicorn("-k", "uvicorn_worker.UvicornWorker", "--workers", "4"), FASTAPI],
        4,
    ),
}
# uvicorn's supervisor of several workers stops, but with status 0 whatever ended its workers:
# the documentation names gunicorn with uvicorn's worker for a supervisor that reads the status.
STATUS_LOST = {"django under uvicorn --workers 4", "fastapi under uvicorn --workers 4"}
# The same supervisor pings each worker, and one that has not answered within its health check's
# time (a worker still starting, on a loaded machine) is killed and started again, to read the
# settings once more: the line may come more often than there are workers, however many times.
STARTED_AGAIN = STATUS_LOST
# What a quiet machine needs for the slowest form, uvicorn's supervisor of four, ten times over.
START_BOUND = 120
# gunicorn's master raises its halt again when a second worker's failure reaches it as it
# stops, a traceback of its own (the documentation says so); the FastAPI example fails in each
# worker's lifespan, where no --preload can read the settings once.
MASTER_TRACEBACK = {"fastapi under gunicorn with uvicorn's worker --workers 4"}


@pytest.mark.parametrize("form", FORMS)
def test_a_failed_start_ends_under_every_server(form: str) -> None:
    command, processes = FORMS[form]
    env = {**os.environ, **EXAMPLE_SETTINGS, "DJANGO_SECRET_KEY": "d" * 50}
    env.pop("KAVEX_DATABASE_URL", None)
    try:
        done = subprocess.run(
            [sys.executable, "-m", *command],
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=START_BOUND,
        )
    except subprocess.TimeoutExpired as exc:  # a worker started again and again, say
        pytest.fail(f"the start did not end: {exc.stderr!r}")
    said = [line for line in done.stderr.splitlines() if "Cannot start: " in line]
    assert said, done.stderr
    if form not in STARTED_AGAIN:
        assert len(said) <= processes, done.stderr
    assert all(
        line.endswith("KAVEX_DATABASE_URL is not set (see docs/native-store.md)") for line in said
    )
    if form not in MASTER_TRACEBACK:
        assert "Traceback" not in done.stderr, done.stderr
    if form not in STATUS_LOST:
        assert done.returncode != 0, done.stderr
