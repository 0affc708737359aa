"""One pooled client of an outside service per event loop, made on first use and reused.

A connection pool belongs to the event loop it was opened on, so each loop that calls gets a
client of its own (a sync bridge, threads each running their own loop), and none is ever
shared across loops or closed while its loop may still read from it. The client of a loop that
has ended is closed when the next client is made, or at ``close``. Nothing here imports an
HTTP library: the client is anything with ``is_closed`` and ``aclose()``, as
``httpx.AsyncClient`` has.
"""

from __future__ import annotations

import asyncio
import logging
import threading
import weakref
from collections.abc import Callable
from typing import Generic, Protocol, TypeVar

from kavex.core.event_loop import running_loop

__all__ = ["ClosableClient", "LoopPool", "running_loop"]

logger = logging.getLogger(__name__)


class ClosableClient(Protocol):
    """What the slot needs of a pooled client."""

    @property
    def is_closed(self) -> bool: ...

    async def aclose(self) -> None: ...


ClientT = TypeVar("ClientT", bound=ClosableClient)


async def _close_quietly(client: ClosableClient, name: str) -> None:
    # The client may belong to a loop that has finished; closing it there can fail, and the
    # caller's request must not fail with it.
    try:
        await client.aclose()
    except Exception as exc:  # any close failure of a replaced client is moot
        logger.debug("Closing a replaced %s HTTP client failed: %s", name, type(exc).__name__)


class LoopPool(Generic[ClientT]):
    """The pooled clients, one per event loop; ``make`` builds a new one (it must do no I/O)."""

    def __init__(self, make: Callable[[], ClientT], name: str) -> None:
        self._make = make
        self._name = name
        # Each loop's client by the loop's id (None outside any loop), beside a weak reference
        # that tells it is still that loop: a finished loop's id can be handed to a later one.
        self._clients: dict[
            int | None, tuple[weakref.ref[asyncio.AbstractEventLoop] | None, ClientT]
        ] = {}
        # Guards the clients; held for no await, so coroutines of one loop and loops in other
        # threads alike can neither overwrite a replacement nor close a client twice.
        self._slot_lock = threading.Lock()

    @property
    def current(self) -> ClientT | None:
        """The client made last and not released since, whatever its loop; none otherwise."""
        # The clients are kept in the order they were made.
        last = next(reversed(self._clients.values()), None)
        return None if last is None else last[1]

    async def get(self) -> ClientT:
        """The pooled client of the running event loop, made (or remade) when needed."""
        loop = running_loop()
        key = None if loop is None else id(loop)
        with self._slot_lock:
            entry = self._clients.get(key)
            if entry is not None and _loop_of(entry[0]) is loop and not entry[1].is_closed:
                return entry[1]
            fresh = self._make()
            released = [] if entry is None else [self._clients.pop(key)[1]]
            for other, (owner, client) in list(self._clients.items()):
                if other != key and _ended(owner, loop):
                    released.append(client)
                    del self._clients[other]
            self._clients[key] = (None if loop is None else weakref.ref(loop), fresh)
        # Whoever took a client out closes it, so each is closed exactly once.
        for client in released:
            if not client.is_closed:
                await _close_quietly(client, self._name)
        return fresh

    async def close(self) -> None:
        """Close the pooled clients; a later ``get`` makes a new one. The running loop's is
        closed as usual (a failure reaches the caller and keeps it); those of other loops,
        likely finished, whose connections cannot be closed from here, are released."""
        loop = running_loop()
        key = None if loop is None else id(loop)
        with self._slot_lock:
            own = self._clients.get(key)
            if own is not None and _loop_of(own[0]) is not loop:
                own = None
            foreign = [
                client
                for _, client in self._clients.values()
                if own is None or client is not own[1]
            ]
            self._clients = {} if own is None else {key: own}
        for client in foreign:
            if not client.is_closed:
                await _close_quietly(client, self._name)
        if own is None:
            return
        if not own[1].is_closed:
            await own[1].aclose()
        with self._slot_lock:
            if self._clients.get(key) is own:
                del self._clients[key]


def _loop_of(owner: weakref.ref[asyncio.AbstractEventLoop] | None) -> object:
    return None if owner is None else owner()


def _ended(owner: weakref.ref[asyncio.AbstractEventLoop] | None, loop: object) -> bool:
    """Whether a client's loop is over (collected or closed), or the client was made outside
    any loop and a loop now calls."""
    if owner is None:
        return loop is not None
    found = owner()
    return found is None or found.is_closed()
