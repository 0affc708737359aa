"""A table another session holds locked for as long as a block lasts: a database that is slow
to answer every statement on it."""

from __future__ import annotations

import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import psycopg2


@dataclass
class HeldLock:
    """The lock, and a way to see who waits for it."""

    table: str
    _observer: psycopg2.extensions.connection

    def waiting(self) -> int:
        """How many sessions wait for the lock now."""
        with self._observer.cursor() as cur:
            cur.execute(
                "SELECT count(*) FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
                (self.table,),
            )
            row = cur.fetchone()
        return int(row[0]) if row else 0

    def wait_for_waiters(self, count: int, within: float = 30.0) -> None:
        """Return once ``count`` sessions wait for the lock; fail after ``within`` seconds."""
        deadline = time.monotonic() + within
        while self.waiting() < count:
            assert time.monotonic() < deadline, f"fewer than {count} sessions wait on {self.table}"
            time.sleep(0.05)


@contextmanager
def table_locked(sync_url: str, table: str) -> Iterator[HeldLock]:
    """``table`` (say "kavex.sessions") locked against every reader and writer by a session
    of its own until the block ends."""
    holder = psycopg2.connect(sync_url)
    observer = psycopg2.connect(sync_url)
    observer.autocommit = True
    try:
        with holder.cursor() as cur:
            # A session left holding a lock on the table fails the test instead of hanging it.
            cur.execute("SET lock_timeout = '30s'")
            cur.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
        yield HeldLock(table, observer)
    finally:
        holder.rollback()
        holder.close()
        observer.close()
