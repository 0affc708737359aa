"""The engine's connections the hot reads keep between one read and the next.

A read of the hot path (``hot_reads``) is one statement on one connection. Checking the
connection out of the engine's pool and in again around each read costs more than the read
itself in a busy process: the pool is asyncio-adapted, so it is entered through one of
SQLAlchemy's greenlets, and where one loop serves many threads (the Django bridge) every extra
turn of that loop waits for the interpreter lock. So the hot reads keep the connections they
checked out, up to the pool's own size: the next read takes one straight back, and when every
connection is in use a read waits for the next one another read gives back, rather than for
the pool.

They stay the engine's connections, counted in its budget (``pool_size + max_overflow``), and
they give way to it: an operation that would wait for the pool gets a kept connection at once,
and while one waits, a read gives its connection back to the pool rather than to another read,
so nothing waits for a connection that sits idle here or passes from read to read. A kept
connection is idle and outside any transaction (a hot read is one statement in the driver's
autocommit); it goes back after ``pool_recycle`` seconds, for the pool to renew it as it renews
its own; one the server ended is discarded, one it may have ended is tested where it is, as the
pool tests its own at check-out (``ended_connections``); one a read broke or its caller
abandoned is discarded, never kept; closing the store gives them all back. They belong to the
loop that first kept one, as the pool's connections belong to one loop: a read on another loop
checks out and in as before.

The pool is SQLAlchemy's with its check-out and check-in hooks overridden: hooks of the
releases pyproject.toml allows, which the native store's tests check are still there.
"""

from __future__ import annotations

import asyncio
import time
import weakref
from collections import deque
from typing import TYPE_CHECKING, Any, NamedTuple

from sqlalchemy.util import greenlet_spawn

from kavex.providers.native.ended_connections import idle_ended
from kavex.providers.native.reachability import BoundedWaitPool, pool_used_up

if TYPE_CHECKING:
    from sqlalchemy.engine import Engine
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import ConnectionPoolEntry, PoolProxiedConnection

__all__ = [
    "Kept",
    "KeptConnections",
    "SharingPool",
    "discard",
    "keep_connections",
    "kept_connections",
]


class Kept(NamedTuple):
    """A connection checked out of the engine's pool for the hot reads, since when, and the
    driver's connection inside it (reached through the pool's wrappers only once)."""

    pooled: PoolProxiedConnection
    since: float  # time.monotonic() at its check-out
    driver: Any


class SharingPool(BoundedWaitPool):
    """The engine's pool, sharing its connections with the hot reads' ``KeptConnections``: a
    check-out that would wait gets the kept ones first, a connection coming back is offered to
    a waiting read, and the check-outs waiting are counted."""

    def __init__(
        self,
        creator: Any,
        pool_size: int = 5,
        max_overflow: int = 10,
        recycle: int = -1,
        **kwargs: Any,
    ) -> None:
        super().__init__(
            creator, pool_size=pool_size, max_overflow=max_overflow, recycle=recycle, **kwargs
        )
        # The options the pool was made with (the defaults are the toolkit's), kept here rather
        # than read back from its private copies. The overflow is unbounded for a pool of no
        # fixed size, or with no limit.
        self.overflow_limit = max_overflow if pool_size > 0 and max_overflow >= 0 else None
        self.recycle = recycle  # seconds; negative: never renewed
        self.waiting = 0
        # Weakly: the kept connections hold this pool, and a cycle would keep both (and the
        # connections' sockets) until a collection.
        self.kept: weakref.ref[KeptConnections] | None = None

    def recreate(self) -> SharingPool:
        pool: SharingPool = super().recreate()  # type: ignore[assignment]
        pool.kept = self.kept
        return pool

    def would_wait(self) -> bool:
        """Whether a check-out now finds no idle connection and may open none."""
        limit = self.overflow_limit
        return limit is not None and self.checkedin() == 0 and self.overflow() >= limit

    def _kept(self) -> KeptConnections | None:
        return None if self.kept is None else self.kept()

    def _do_get(self) -> ConnectionPoolEntry:
        kept = self._kept()
        if kept is not None and self.would_wait():
            kept.give_back_idle()  # into the pool: this check-out need not wait for them
        if not self.would_wait():
            return super()._do_get()
        self.waiting += 1
        try:
            return super()._do_get()
        finally:
            self.waiting -= 1

    def _do_return_conn(self, record: ConnectionPoolEntry) -> None:
        super()._do_return_conn(record)
        kept = self._kept()
        if kept is not None:
            kept.checked_in()

    def dispose(self) -> None:
        kept = self._kept()
        if kept is not None:
            kept.give_back_idle()  # closed with the pool's own idle connections
        super().dispose()


class KeptConnections:
    """The idle connections the hot reads of one engine keep checked out, on one loop, and the
    reads waiting for one: up to the pool's size, for no longer than its recycling age, waited
    for no longer than its time-out."""

    def __init__(self, engine: Engine) -> None:
        self._engine = engine
        pool = self._pool
        self._keep: int = pool.size()
        self._timeout: float = pool.timeout()
        self._recycle = pool.recycle
        self._loop: asyncio.AbstractEventLoop | None = None
        self._idle: list[Kept] = []
        # Each waiting read, first come first served: when it gives up (the loop's time) and its
        # future, a connection handed to it, or None (ask the pool).
        self._waiting: deque[tuple[float, asyncio.Future[Kept | None]]] = deque()
        # One timer for all the waits, due when the earliest of them gives up: a wait costs no
        # timer of its own.
        self._expiry: asyncio.TimerHandle | None = None
        # A store dropped without being closed: its connections leave the pool as its idle ones
        # do, dropped with it, rather than being cleaned up as lost check-outs (an error each).
        weakref.finalize(self, _detach, self._idle)

    @property
    def _pool(self) -> SharingPool:
        # The engine's current one: dispose() puts a new pool in its place.
        return self._engine.pool  # type: ignore[return-value]

    async def take(self) -> tuple[Kept, bool] | None:
        """A kept connection for a read on the running loop, waiting for one while the pool
        has none to give, and whether only a round trip can tell it is sound (the read's
        ping, once the circuit lets the read through); None when the read is to check one out
        of the pool."""
        loop = asyncio.get_running_loop()
        if loop is not self._loop:
            return None
        while self._idle:
            idle = self._idle.pop()  # the last used: the warmest, its statements prepared
            verdict = idle_ended(self._engine, idle.pooled._connection_record, idle.driver)
            if verdict:
                # Ended by the server while kept (terminated, idle_session_timeout).
                discard(idle.pooled)
                continue
            if self._fresh(idle):
                return idle, verdict is None
            # Past the recycling age (a middlebox may have dropped it unseen): back to the pool,
            # which renews it at its next check-out.
            await greenlet_spawn(idle.pooled.close)
        pool = self._pool
        if not (pool.waiting or pool.would_wait()):
            return None
        # Every connection is in use, or one coming free is promised to a check-out waiting
        # for the pool: wait for one a read gives back, or for the pool to have one to spare.
        limits = pool.limits
        seconds = self._timeout if limits is None else limits.wait(self._timeout)
        handed: asyncio.Future[Kept | None] = loop.create_future()
        gives_up = loop.time() + seconds
        self._waiting.append((gives_up, handed))
        self._expire_by(gives_up)
        received = False
        try:
            connection = await handed
            received = True
        except TimeoutError as exc:
            raise pool_used_up(exc) from exc
        finally:
            if not received:
                self._forget(handed)
                if handed.done() and not handed.cancelled() and handed.exception() is None:
                    _pass_on(self, handed.result())  # handed over just as this read gave up
        # Straight from a read it answered.
        return None if connection is None else (connection, False)

    def _expire_by(self, when: float) -> None:
        """Have the waits' timer due by ``when`` (the loop's time)."""
        expiry = self._expiry
        if expiry is not None:
            if expiry.when() <= when:
                return
            expiry.cancel()
        assert self._loop is not None
        self._expiry = self._loop.call_at(when, self._expire)

    def _expire(self) -> None:
        """End the waits whose time is up with ``TimeoutError``; due again by the next."""
        self._expiry = None
        assert self._loop is not None
        now = self._loop.time()
        waiting: deque[tuple[float, asyncio.Future[Kept | None]]] = deque()
        for gives_up, handed in self._waiting:
            if handed.done():
                continue
            if gives_up <= now:
                handed.set_exception(TimeoutError())
            else:
                waiting.append((gives_up, handed))
        self._waiting = waiting
        if waiting:
            self._expire_by(min(gives_up for gives_up, _ in waiting))

    def _forget(self, handed: asyncio.Future[Kept | None]) -> None:
        for waiting in self._waiting:
            if waiting[1] is handed:
                self._waiting.remove(waiting)
                return

    def give_back(self, kept: Kept) -> bool:
        """Whether ``kept``, sound after a read on the running loop, is kept or handed to a
        waiting read; if not, the caller checks it in (in SQLAlchemy's greenlet: the pool may
        close it)."""
        loop = asyncio.get_running_loop()
        if self._loop is None:
            self._loop = loop
        if loop is not self._loop or self._pool.waiting or not self._fresh(kept):
            return False
        while self._waiting:
            _, handed = self._waiting.popleft()
            if not handed.done():
                handed.set_result(kept)
                return True
        if len(self._idle) >= self._keep:
            return False
        self._idle.append(kept)
        return True

    def _fresh(self, kept: Kept) -> bool:
        return self._recycle < 0 or time.monotonic() - kept.since < self._recycle

    def give_back_idle(self) -> None:
        """Check every idle kept connection in. Runs in SQLAlchemy's greenlet."""
        kept, self._idle[:] = list(self._idle), []
        for connection in kept:
            connection.pooled.close()

    def checked_in(self) -> None:
        """A connection came back to the pool: a waiting read asks the pool for it, unless a
        check-out waiting for the pool gets it."""
        while self._waiting and not self._pool.waiting:
            _, handed = self._waiting.popleft()
            if not handed.done():
                handed.set_result(None)
                return


def _pass_on(kept: KeptConnections, connection: Kept | None) -> None:
    # A connection handed to a read that gave up before it could use it.
    if connection is not None and not kept.give_back(connection):
        discard(connection.pooled)


def discard(pooled: PoolProxiedConnection, error: BaseException | None = None) -> None:
    """Close a connection that is broken (by ``error``), or whose caller gave up perhaps
    between two messages of a statement (the server may wait for the rest inside a
    transaction that holds the statement's locks), and check it in: never handed to the next
    caller. Nothing to await outside SQLAlchemy's greenlet: the driver's connection is
    terminated there."""
    pooled.invalidate(error)
    pooled.close()


def _detach(idle: list[Kept]) -> None:
    for connection in idle:
        connection.pooled.detach()


# Each engine's, alive as long as the engine: its pool refers to them weakly.
_KEPT: weakref.WeakKeyDictionary[AsyncEngine, KeptConnections] = weakref.WeakKeyDictionary()


def keep_connections(engine: AsyncEngine) -> None:
    """Have the hot reads on ``engine`` keep connections of its pool between reads, when it is
    a ``SharingPool`` of a fixed size."""
    pool = engine.sync_engine.pool
    if isinstance(pool, SharingPool) and pool.size() > 0:
        kept = KeptConnections(engine.sync_engine)
        pool.kept = weakref.ref(kept)
        _KEPT[engine] = kept


def kept_connections(engine: AsyncEngine) -> KeptConnections | None:
    """The connections the hot reads on ``engine`` keep, or None when they keep none."""
    # Through the pool's own reference: no weak key made and hashed at each read.
    kept = getattr(engine.sync_engine.pool, "kept", None)
    return None if kept is None else kept()
