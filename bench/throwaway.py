"""A fresh database on the test suite's PostgreSQL for one benchmark run, dropped afterwards.

The server is the suite's own (``KAVEX_TEST_DATABASE_URL``, else the local server, else a
private cluster), so a benchmark needs nothing set up beforehand.
"""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from contextlib import contextmanager

from tests.conftest import _admin
from tests.support import postgres


@contextmanager
def throwaway_database() -> Iterator[str]:
    """An asyncpg URL of a fresh database, dropped (and any private cluster stopped) at the end."""
    server = postgres.acquire()
    name = f"kavex_bench_{uuid.uuid4().hex[:8]}"
    try:
        _admin(server, f'CREATE DATABASE "{name}"')
        try:
            yield server.async_url(name)
        finally:
            _admin(server, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        server.stop()
