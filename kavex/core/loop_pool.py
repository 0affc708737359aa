"""One pooled client of an outside service per event loop, made on first use and reused.

A connection pool belongs to the event loop it was opened on, so each loop that calls gets a
client of its own (a sync bridge, threads each running their own loop), and none is ever
shared across loops or closed while its loop may still read from it. Nothing here imports an
HTTP library: the client is anything with ``is_closed`` and ``aclose()``, as
``httpx.AsyncClient`` has.

A client's open connections hold its loop, so a pool that held its clients would keep every
loop that ever called alive, with its sockets. The pool holds loops and clients weakly; each
client is held by its own loop instead (a timer that never fires), so a loop its owner drops
goes, client and sockets with it, when it is collected. The client is closed on its own loop
as that loop shuts down (``asyncio.run`` and every runner that finalises its asynchronous
generators do), deterministically and before the loop closes; ``close`` closes the calling
loop's client and has the others closed on their loops where those still run.
"""

from __future__ import annotations

import asyncio
import logging
import sys
import threading
import weakref
from collections.abc import AsyncGenerator, Callable
from typing import Any, Generic, Protocol, TypeVar

from kavex.core.event_loop import running_loop

__all__ = ["ClosableClient", "LoopPool", "running_loop"]

logger = logging.getLogger(__name__)

# Longer than any loop runs: the timer that keeps a loop's client alive never fires.
_KEPT_FOR = 10.0**9


class ClosableClient(Protocol):
    """What the slot needs of a pooled client."""

    @property
    def is_closed(self) -> bool: ...

    async def aclose(self) -> None: ...


ClientT = TypeVar("ClientT", bound=ClosableClient)


async def _close_quietly(client: ClosableClient, name: str) -> None:
    # A replaced client is closed on its own loop, from a task of its own: a failure there has
    # no caller to reach.
    try:
        await client.aclose()
    except Exception as exc:  # any close failure of a replaced client is moot
        logger.debug("Closing a replaced %s HTTP client failed: %s", name, type(exc).__name__)


async def _closed_at_shutdown(client: ClosableClient, name: str) -> AsyncGenerator[None]:
    """Suspended while the loop runs; the loop's shutdown of its asynchronous generators closes
    it, and the client with it, on that loop."""
    try:
        yield
    finally:
        if not client.is_closed:
            await _close_quietly(client, name)


def _finalize(generator: AsyncGenerator[None]) -> None:
    """The finaliser of a keeper collected unfinished: a loop dropped or closed without its
    shutdown, which can no longer close the client; its sockets go with the collected loop."""
    del generator


def _kept(*_: object) -> None:
    """The timer's callback, never called: its arguments are what the loop keeps."""


async def _keep_with_loop(
    loop: asyncio.AbstractEventLoop, client: ClosableClient, name: str
) -> asyncio.TimerHandle:
    """Have ``loop`` hold ``client`` and close it as the loop shuts down."""
    closer = _closed_at_shutdown(client, name)
    # Registered with the loop's hooks, so that its shutdown finds it; finalised by this
    # module, not the loop, when it is collected unfinished (the loop may be closed by then).
    hooks = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=hooks.firstiter, finalizer=_finalize)
    try:
        await anext(closer)
    finally:
        sys.set_asyncgen_hooks(*hooks)
    return loop.call_later(_KEPT_FOR, _kept, client, closer)


class _Slot(Generic[ClientT]):
    """One loop's client as the pool knows it: both weakly, or the client itself when it was
    made outside any loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop | None, client: ClientT) -> None:
        self.loop = None if loop is None else weakref.ref(loop)
        self._client: Callable[[], ClientT | None] = (
            (lambda: client) if loop is None else weakref.ref(client)
        )
        # The timer by which the loop keeps the client, weakly: it holds the client.
        self.timer: weakref.ref[asyncio.TimerHandle] | None = None

    @property
    def client(self) -> ClientT | None:
        return self._client()

    def serves(self, loop: asyncio.AbstractEventLoop | None) -> ClientT | None:
        """The slot's client when it is ``loop``'s and still open."""
        client = self.client
        if client is None or client.is_closed or _loop_of(self.loop) is not loop:
            return None
        return client

    def ended(self, loop: asyncio.AbstractEventLoop | None) -> bool:
        """Whether the slot's loop is over (collected or closed) or its client is gone, or it
        was made outside any loop and a loop now calls."""
        if self.loop is None:
            return loop is not None
        found = self.loop()
        return found is None or found.is_closed() or self.client is None


class LoopPool(Generic[ClientT]):
    """The pooled clients, one per event loop; ``make`` builds a new one (it must do no I/O)."""

    def __init__(self, make: Callable[[], ClientT], name: str) -> None:
        self._make = make
        self._name = name
        # Each loop's slot by the loop's id (None outside any loop), kept in the order they were
        # made; the slot's weak reference tells it is still that loop, as a finished loop's id
        # can be handed to a later one.
        self._clients: dict[int | None, _Slot[ClientT]] = {}
        # Guards the slots; held for no await, so coroutines of one loop and loops in other
        # threads alike can neither overwrite a replacement nor release a client twice.
        self._slot_lock = threading.Lock()

    @property
    def current(self) -> ClientT | None:
        """The client made last and not released since, whatever its loop; none otherwise."""
        with self._slot_lock:
            slots = list(self._clients.values())
        for slot in reversed(slots):
            client = slot.client
            if client is not None:
                return client
        return None

    async def get(self) -> ClientT:
        """The pooled client of the running event loop, made (or remade) when needed."""
        loop = running_loop()
        key = None if loop is None else id(loop)
        with self._slot_lock:
            slot = self._clients.get(key)
            client = None if slot is None else slot.serves(loop)
            if client is not None:
                return client
            fresh = self._make()
            replaced = None if slot is None else self._clients.pop(key)
            loopless = []
            for other, kept in list(self._clients.items()):
                if kept.ended(loop):
                    del self._clients[other]
                    if kept.loop is None:
                        loopless.append(kept)
            self._clients[key] = made = _Slot(loop, fresh)
        if loop is not None:
            made.timer = weakref.ref(await _keep_with_loop(loop, fresh, self._name))
        # A client made outside any loop has no connection yet: it is closed here. One replaced
        # on this loop was closed by its caller (or belonged to a loop gone under the same id):
        # this loop lets go of it.
        for old in loopless:
            client = old.client
            if client is not None and not client.is_closed:
                await _close_quietly(client, self._name)
        if replaced is not None and _loop_of(replaced.loop) is loop and replaced.timer is not None:
            timer = replaced.timer()
            if timer is not None:
                timer.cancel()
        return fresh

    async def close(self) -> None:
        """Close the pooled clients; a later ``get`` makes a new one. The running loop's is
        closed here (a failure reaches the caller and keeps it); those of loops still running
        elsewhere are closed on their own loops, and the rest are let go with their loops."""
        loop = running_loop()
        key = None if loop is None else id(loop)
        with self._slot_lock:
            own = self._clients.get(key)
            if own is not None and own.serves(loop) is None:
                own = None
            others = [slot for slot in self._clients.values() if slot is not own]
            self._clients = {} if own is None else {key: own}
        for slot in others:
            _close_elsewhere(slot, self._name)
        if own is None:
            return
        client = own.client
        if client is not None and not client.is_closed:
            await client.aclose()
        with self._slot_lock:
            if self._clients.get(key) is own:
                del self._clients[key]


def _close_elsewhere(slot: _Slot[Any], name: str) -> None:
    """Have a slot's client closed on its own loop, where that loop still runs."""
    client = slot.client
    loop = _loop_of(slot.loop)
    if client is None or client.is_closed or not isinstance(loop, asyncio.AbstractEventLoop):
        return
    try:
        loop.call_soon_threadsafe(_close_on_loop, loop, client, name)
    except RuntimeError:  # closed meanwhile: the client goes with it
        return


def _close_on_loop(loop: asyncio.AbstractEventLoop, client: ClosableClient, name: str) -> None:
    task = loop.create_task(_close_quietly(client, name))
    _CLOSING.add(task)
    task.add_done_callback(_CLOSING.discard)


# Tasks closing clients on their loops, kept until done (a loop holds its tasks weakly).
_CLOSING: set[asyncio.Task[None]] = set()


def _loop_of(owner: weakref.ref[asyncio.AbstractEventLoop] | None) -> object:
    return None if owner is None else owner()
