"""The engine's connections the hot reads keep between one read and the next.

A read of the hot path (``hot_reads``) is one statement on one connection. Checking the
connection out of the engine's pool and in again around each read costs more than the read
itself in a busy process: the pool is asyncio-adapted, so it is entered through one of
SQLAlchemy's greenlets, and where one loop serves many threads (the Django bridge) every extra
turn of that loop waits for the interpreter lock. So the hot reads keep the connections they
checked out, up to the pool's own size, and the next read takes one straight back.

They stay the engine's connections, counted in its budget (``pool_size + max_overflow``), and
they give way to it: whenever the engine has no connection left to hand out, the kept ones go
back to it at once, so no other operation waits for a connection that sits idle here. A kept
connection is idle and outside any transaction (a hot read is one statement in the driver's
autocommit); it goes back after ``pool_recycle`` seconds, for the pool to renew it as it renews
its own; one a read broke or its caller abandoned is discarded, never kept; closing the store
gives them all back. They belong to the loop that first kept one, as the pool's connections
belong to one loop: a read on another loop checks out and in as before.
"""

from __future__ import annotations

import asyncio
import time
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple

from sqlalchemy import event

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import PoolProxiedConnection

__all__ = ["Kept", "KeptConnections", "keep_connections", "kept_connections"]


class Kept(NamedTuple):
    """A connection checked out of the engine's pool for the hot reads, and since when."""

    pooled: PoolProxiedConnection
    since: float  # time.monotonic() at its check-out


class KeptConnections:
    """The idle connections the hot reads of one engine keep checked out, on one loop."""

    def __init__(self, engine: AsyncEngine, *, keep: int, limit: int | None, recycle: int) -> None:
        self._engine = engine.sync_engine
        self._keep = keep
        self._limit = limit  # None: the pool may always open one more
        self._recycle = recycle  # negative: never renewed
        self._loop: asyncio.AbstractEventLoop | None = None
        self._idle: list[Kept] = []
        # Through a weak reference: the engine's listeners must not keep this alive, nor with
        # it the engine (a cycle only a collection would end, its connections open till then).
        event.listen(self._engine, "checkout", _on_checkout_of(weakref.ref(self)))
        # A store dropped without being closed: its connections leave the pool as its idle ones
        # do, dropped with it, rather than being cleaned up as lost check-outs (an error each).
        weakref.finalize(self, _detach, self._idle)

    def take(self) -> Kept | None:
        """A kept connection for a read on the running loop, or None (check one out)."""
        if not self._idle or asyncio.get_running_loop() is not self._loop:
            return None
        return self._idle.pop()  # the last used: the warmest, its statements prepared

    def give_back(self, kept: Kept) -> bool:
        """Whether ``kept``, sound after a read on the running loop, is kept; if not, the caller
        checks it in (in SQLAlchemy's greenlet: the pool may close it)."""
        loop = asyncio.get_running_loop()
        if self._loop is None:
            self._loop = loop
        if (
            loop is not self._loop
            or len(self._idle) >= self._keep
            or self._engine_is_used_up()
            or 0 <= self._recycle <= time.monotonic() - kept.since
        ):
            return False
        self._idle.append(kept)
        return True

    def close(self) -> None:
        """Check every kept connection in (the store closes). Runs in SQLAlchemy's greenlet."""
        kept, self._idle[:] = list(self._idle), []
        for connection in kept:
            connection.pooled.close()

    def _engine_is_used_up(self) -> bool:
        return self._limit is not None and self._engine.pool.checkedout() >= self._limit  # type: ignore[attr-defined]

    def engine_checked_out(self) -> None:
        """Someone took a connection of the engine's: when it was the last, what is kept here
        goes back, for the next to wait for it rather than for a connection that sits idle.
        Runs in SQLAlchemy's greenlet, as the engine's check-out does."""
        if self._idle and self._engine_is_used_up():
            self.close()


def _detach(idle: list[Kept]) -> None:
    for connection in idle:
        connection.pooled.detach()


def _on_checkout_of(kept: weakref.ref[KeptConnections]) -> Callable[..., None]:
    def on_checkout(*_: Any) -> None:
        connections = kept()
        if connections is not None:
            connections.engine_checked_out()

    return on_checkout


_KEPT: weakref.WeakKeyDictionary[AsyncEngine, KeptConnections] = weakref.WeakKeyDictionary()


def keep_connections(engine: AsyncEngine, *, keep: int, limit: int | None, recycle: int) -> None:
    """Have the hot reads on ``engine`` keep up to ``keep`` connections between reads, giving
    them back whenever the pool has ``limit`` checked out."""
    if keep > 0:
        _KEPT[engine] = KeptConnections(engine, keep=keep, limit=limit, recycle=recycle)


def kept_connections(engine: AsyncEngine) -> KeptConnections | None:
    """The kept connections of ``engine``, or None when its hot reads keep none."""
    return _KEPT.get(engine)
