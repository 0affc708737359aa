"""One pooled client of an outside service per event loop, made on first use and reused.

A connection pool belongs to the event loop it was opened on, so each loop that calls gets a
client of its own (a sync bridge, threads each running their own loop), and none is ever
shared across loops or closed while its loop may still read from it. Nothing here imports an
HTTP library: the client is anything with ``is_closed`` and ``aclose()``, as
``httpx.AsyncClient`` has.

A client's open connections hold its loop, so a pool that held its clients would keep every
loop that ever called alive, with its sockets. The pool holds loops and clients weakly; each
client is held by its own loop instead (a timer that never fires), so a loop its owner drops
goes, client and sockets with it, when it is collected, and its slot leaves the pool then. The client is closed on its own loop
as that loop shuts down (``asyncio.run`` and every runner that finalises its asynchronous
generators do), deterministically and before the loop closes; ``close`` closes the calling
loop's client and has the others closed on their loops where those still run.

A forked child (a preloading server's worker) starts with every pool empty: the clients it
inherits hold the parent's connections, over which a request of the child's would have its
answer read by whichever process read first. The child lets go of them unclosed (a close
would end connections the parent goes on using) and makes its own on first use, on an
inherited loop as on a new one.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import os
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

    def __init__(
        self, loop: asyncio.AbstractEventLoop | None, client: ClientT, serial: int
    ) -> None:
        self.loop = None if loop is None else weakref.ref(loop)
        self._client: Callable[[], ClientT | None] = (
            (lambda: client) if loop is None else weakref.ref(client)
        )
        # The order the slots were made in, for ``LoopPool.current``.
        self.serial = serial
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

    def ended(self) -> bool:
        """Whether the slot's loop is over (collected or closed) or its client is gone."""
        found = _loop_of(self.loop)
        return (
            not isinstance(found, asyncio.AbstractEventLoop)
            or found.is_closed()
            or (self.client is None)
        )


class LoopPool(Generic[ClientT]):
    """The pooled clients, one per event loop; ``make`` builds a new one (it must do no I/O)."""

    def __init__(self, make: Callable[[], ClientT], name: str) -> None:
        self._make = make
        self._name = name
        # Each loop's slot, by the loop held weakly: a loop its owner drops (unclosed, or in a
        # thread that ended) leaves the pool when it is collected, with nothing else to call.
        self._clients: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Slot[ClientT]] = (
            weakref.WeakKeyDictionary()
        )
        # The client made outside any loop, which has no loop to go with.
        self._loopless: _Slot[ClientT] | None = None
        self._made = itertools.count()
        # Guards the slots; held for no await, so coroutines of one loop and loops in other
        # threads alike can neither overwrite a replacement nor release a client twice.
        self._slot_lock = threading.Lock()
        _POOLS.add(self)

    def _forget(self) -> None:
        """Let go of every client unclosed, as a forked child must (the module's note)."""
        # Another thread of the parent may have held the lock as it forked.
        self._slot_lock = threading.Lock()
        for slot in self._slots():
            timer = None if slot.timer is None else slot.timer()
            if timer is not None:
                # The inherited loop lets go of the client; its closer is collected unfinished.
                timer.cancel()
        self._clients = weakref.WeakKeyDictionary()
        self._loopless = None

    def __len__(self) -> int:
        """How many loops (and the loopless caller) hold a slot."""
        with self._slot_lock:
            return len(self._clients) + (self._loopless is not None)

    def _slots(self) -> list[_Slot[ClientT]]:
        slots = list(self._clients.values())
        return slots if self._loopless is None else [*slots, self._loopless]

    @property
    def current(self) -> ClientT | None:
        """The client made last and not released since, whatever its loop; none otherwise."""
        with self._slot_lock:
            slots = sorted(self._slots(), key=lambda slot: slot.serial)
        for slot in reversed(slots):
            client = slot.client
            if client is not None:
                return client
        return None

    def _take(self, loop: asyncio.AbstractEventLoop | None) -> _Slot[ClientT] | None:
        """Remove and return the slot of ``loop`` (of the loopless caller for None)."""
        if loop is None:
            slot, self._loopless = self._loopless, None
            return slot
        return self._clients.pop(loop, None)

    async def get(self) -> ClientT:
        """The pooled client of the running event loop, made (or remade) when needed."""
        loop = running_loop()
        with self._slot_lock:
            slot = self._loopless if loop is None else self._clients.get(loop)
            client = None if slot is None else slot.serves(loop)
            if client is not None:
                return client
            fresh = self._make()
            replaced = self._take(loop)
            # Loops closed while their owners keep them: their clients can serve no one.
            for other, kept in list(self._clients.items()):
                if kept.ended():
                    del self._clients[other]
            # A client made outside any loop has no connection yet: a loop that calls now
            # closes it.
            loopless = self._take(None) if loop is not None else None
            made = _Slot(loop, fresh, next(self._made))
            if loop is None:
                self._loopless = made
            else:
                self._clients[loop] = made
        if loop is not None:
            made.timer = weakref.ref(await _keep_with_loop(loop, fresh, self._name))
        old = None if loopless is None else loopless.client
        if old is not None and not old.is_closed:
            await _close_quietly(old, self._name)
        # One replaced on this loop was closed by its caller: this loop lets go of it.
        if replaced is not None and replaced.timer is not None:
            timer = replaced.timer()
            if timer is not None:
                timer.cancel()
        return fresh

    async def close(self) -> None:
        """Close the pooled clients; a later ``get`` makes a new one. The running loop's is
        closed here (a failure reaches the caller and keeps it); those of loops still running
        elsewhere are closed on their own loops, and the rest are let go with their loops."""
        loop = running_loop()
        with self._slot_lock:
            own = self._take(loop)
            if own is not None and own.serves(loop) is None:
                own = None
            others = self._slots()
            self._clients.clear()
            self._loopless = None
            if own is not None:
                if loop is None:
                    self._loopless = own
                else:
                    self._clients[loop] = own
        for slot in others:
            _close_elsewhere(slot, self._name)
        if own is None:
            return
        client = own.client
        if client is not None and not client.is_closed:
            await client.aclose()
        with self._slot_lock:
            if (self._loopless if loop is None else self._clients.get(loop)) is own:
                self._take(loop)


# Every pool of the process, for a forked child to empty.
_POOLS: weakref.WeakSet[LoopPool[Any]] = weakref.WeakSet()


def _forget_every_pool() -> None:
    for pool in list(_POOLS):
        pool._forget()


os.register_at_fork(after_in_child=_forget_every_pool)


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
