"""A table another session holds locked for as long as a block lasts: a database that is slow
to answer every statement on it."""

from __future__ import annotations

import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import psycopg2


@dataclass
class HeldLock:
    """The lock, and a way to see who waits for it."""

    table: str
    _holder: psycopg2.extensions.connection
    _observer: psycopg2.extensions.connection

    def _one(self, query: str, arguments: tuple[object, ...]) -> Any:
        with self._observer.cursor() as cur:
            cur.execute(query, arguments)
            return cur.fetchone()

    def waiting(self) -> int:
        """How many sessions wait for the lock now."""
        row = self._one(
            "SELECT count(*) FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
            (self.table,),
        )
        return int(row[0]) if row else 0

    def wait_for_waiters(self, count: int, within: float = 30.0) -> None:
        """Return once ``count`` sessions wait for the lock; fail after ``within`` seconds."""
        deadline = time.monotonic() + within
        while self.waiting() < count:
            assert time.monotonic() < deadline, f"fewer than {count} sessions wait on {self.table}"
            time.sleep(0.05)

    def waiter(self) -> int:
        """The server process of the one session that waits for the lock now."""
        row = self._one(
            "SELECT pid FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
            (self.table,),
        )
        assert row is not None, f"no session waits on {self.table}"
        return int(row[0])

    def release_to(self, pid: int, within: float = 30.0) -> None:
        """Release the lock, and return once the session of ``pid``, which waited for it, has
        sent its answer and waits for its client again."""
        self._holder.rollback()
        deadline = time.monotonic() + within
        while (
            self._one(
                "SELECT 1 FROM pg_stat_activity WHERE pid = %s AND wait_event = 'ClientRead'",
                (pid,),
            )
            is None
        ):
            assert time.monotonic() < deadline, f"session {pid} did not answer"
            time.sleep(0.01)


@contextmanager
def _holder_and_observer(
    sync_url: str, locking: str
) -> Iterator[tuple[psycopg2.extensions.connection, psycopg2.extensions.connection]]:
    """A session that has run ``locking`` in its open transaction, and one that watches;
    the lock released and both closed when the block ends."""
    holder = psycopg2.connect(sync_url)
    observer = psycopg2.connect(sync_url)
    observer.autocommit = True
    try:
        with holder.cursor() as cur:
            # A session left holding a lock fails the test instead of hanging it.
            cur.execute("SET lock_timeout = '30s'")
            cur.execute(locking)
        yield holder, observer
    finally:
        holder.rollback()
        holder.close()
        observer.close()


@contextmanager
def table_locked(sync_url: str, table: str) -> Iterator[HeldLock]:
    """``table`` (say "kavex.sessions") locked against every reader and writer by a session
    of its own until the block ends (or the lock is released earlier)."""
    with _holder_and_observer(sync_url, f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE") as (
        holder,
        observer,
    ):
        yield HeldLock(table, holder, observer)


@dataclass
class HeldRows:
    """Rows another session holds locked, and a way to see who waits for them."""

    holder_pid: int
    _observer: psycopg2.extensions.connection

    def waiting(self) -> int:
        """How many sessions wait for the holder's locks now."""
        with self._observer.cursor() as cur:
            cur.execute(
                "SELECT count(*) FROM pg_locks WHERE NOT granted"
                " AND %s = ANY(pg_blocking_pids(pid))",
                (self.holder_pid,),
            )
            row = cur.fetchone()
        return int(row[0]) if row else 0


@contextmanager
def rows_locked(sync_url: str, table: str, where: str) -> Iterator[HeldRows]:
    """The rows of ``table`` that ``where`` selects locked FOR UPDATE by a session of its own
    until the block ends: another transaction that is writing them."""
    locking = f"SELECT 1 FROM {table} WHERE {where} FOR UPDATE"
    with _holder_and_observer(sync_url, locking) as (holder, observer):
        with holder.cursor() as cur:
            # A row locked gave the transaction an id; no row, none.
            cur.execute("SELECT pg_current_xact_id_if_assigned() IS NOT NULL, pg_backend_pid()")
            locked, pid = cur.fetchone()
        assert locked, f"no row of {table} where {where}"
        yield HeldRows(int(pid), observer)
