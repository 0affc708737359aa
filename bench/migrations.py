"""Benchmark of the native migration runner, against a bare round trip to the same server.

Times bringing an empty database to the newest schema version and checking a database that
is already current, each printed beside one bare ``SELECT 1`` round trip measured in the same
run, as a ratio. Works on a throw-away database made on ``KAVEX_TEST_DATABASE_URL`` (any
database on the server will do for the URL) or on the local server as user postgres, and
drops it at the end. Bounded: a fixed number of rounds, cut short after ``TIME_BUDGET_S``.

    .venv/bin/python bench/migrations.py
"""

from __future__ import annotations

import os
import statistics
import time
import uuid
from collections.abc import Callable

import psycopg2
from sqlalchemy.engine import URL, make_url
from sqlalchemy.ext.asyncio import create_async_engine

from kavex.providers.native.migrations import KAVEX_SCHEMA, MigrationRunner

DEFAULT_URL = "postgresql://postgres@127.0.0.1:5432/postgres"
ROUND_TRIPS = 500
UPGRADE_ROUNDS = 5
CHECK_ROUNDS = 30
TIME_BUDGET_S = 120.0


def _libpq(url: URL) -> str:
    return url.set(drivername="postgresql").render_as_string(hide_password=False)


def _admin(server: URL, statement: str) -> None:
    conn = psycopg2.connect(_libpq(server))
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(statement)
    finally:
        conn.close()


def _median_ms(
    step: Callable[[], object],
    rounds: int,
    deadline: float,
    before: Callable[[], None] | None = None,
) -> tuple[float, int]:
    """Median time of ``step`` in milliseconds, and how many rounds fitted before ``deadline``."""
    times: list[float] = []
    while len(times) < rounds and (not times or time.monotonic() < deadline):
        if before is not None:
            before()
        start = time.perf_counter()
        step()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), len(times)


def main() -> None:
    server = make_url(os.environ.get("KAVEX_TEST_DATABASE_URL") or DEFAULT_URL)
    name = f"kavex_bench_{uuid.uuid4().hex[:8]}"
    target = server.set(database=name)
    deadline = time.monotonic() + TIME_BUDGET_S
    _admin(server, f'CREATE DATABASE "{name}"')
    engine = create_async_engine(target.set(drivername="postgresql+asyncpg"))
    runner = MigrationRunner(engine)
    conn = psycopg2.connect(_libpq(target))
    try:
        conn.autocommit = True
        cur = conn.cursor()

        def select_one() -> None:
            cur.execute("SELECT 1")
            cur.fetchone()

        def empty_schema() -> None:
            cur.execute(f"DROP SCHEMA IF EXISTS {KAVEX_SCHEMA} CASCADE")

        newest = max(m.version for m in runner.get_pending_migrations())
        select_one()  # warm the connection
        baseline, trips = _median_ms(select_one, ROUND_TRIPS, deadline)
        upgrade, upgrades = _median_ms(
            runner.run_migrations, UPGRADE_ROUNDS, deadline, empty_schema
        )
        if runner.get_current_version() != newest:
            raise SystemExit(
                f"the upgrade stopped at V{runner.get_current_version()}, not V{newest}"
            )
        check, checks = _median_ms(runner.run_migrations, CHECK_ROUNDS, deadline)

        print(f"{'operation':<40} {'median':>10} {'rounds':>7} {'x SELECT 1':>11}")
        for label, value, rounds in [
            ("SELECT 1 round trip", baseline, trips),
            (f"upgrade empty database to V{newest}", upgrade, upgrades),
            ("check a current database", check, checks),
        ]:
            print(f"{label:<40} {value:>8.3f}ms {rounds:>7} {value / baseline:>10.0f}x")
    finally:
        conn.close()
        runner.close()
        engine.sync_engine.dispose()
        _admin(server, f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


if __name__ == "__main__":
    main()
