"""One pooled client of an outside service per event loop, made on first use and reused.

A connection pool belongs to the event loop it was opened on. The slot keeps one client and
the loop it was made under; a call from another loop (a sync bridge, a thread running its own
loop) closes the old client and makes a new one, so no pool is ever shared across loops.
Nothing here imports an HTTP library: the client is anything with ``is_closed`` and
``aclose()``, as ``httpx.AsyncClient`` has.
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
    """The slot of one pooled client; ``make`` builds a new one (it must do no I/O)."""

    def __init__(self, make: Callable[[], ClientT], name: str) -> None:
        self._make = make
        self._name = name
        self._client: ClientT | None = None
        # A weak reference rather than id(): a finished loop's id can be handed to a later loop.
        self._owner: weakref.ref[asyncio.AbstractEventLoop] | None = None
        # Guards the swap of the client; held for no await, so coroutines of one loop and loops
        # in other threads alike can neither overwrite a replacement nor close it twice.
        self._slot_lock = threading.Lock()

    @property
    def current(self) -> ClientT | None:
        """The client in the slot, whatever its loop; none when the slot is empty."""
        return self._client

    def _is_current(self, client: ClientT | None, loop: object) -> bool:
        if client is None or client.is_closed:
            return False
        owner = self._owner
        if owner is None:
            return loop is None
        return loop is not None and owner() is loop

    async def get(self) -> ClientT:
        """The pooled client of the running event loop, made (or remade) when needed."""
        loop = running_loop()
        with self._slot_lock:
            stale = self._client
            if self._is_current(stale, loop):
                assert stale is not None
                return stale
            fresh = self._make()
            self._client = fresh
            self._owner = None if loop is None else weakref.ref(loop)
        # Whoever took a client out of the slot closes it, so each is closed exactly once.
        if stale is not None and not stale.is_closed:
            await _close_quietly(stale, self._name)
        return fresh

    async def close(self) -> None:
        """Close the pooled client, if one is open; a later ``get`` makes a new one."""
        with self._slot_lock:
            client = self._client
            if client is None or client.is_closed:
                return
            # Connections opened under another loop (likely finished) cannot be closed from
            # here: release the client as ``get`` releases a stale one.
            foreign = not self._is_current(client, running_loop())
            if foreign:
                self._client = None
        if foreign:
            await _close_quietly(client, self._name)
            return
        await client.aclose()
        with self._slot_lock:
            if self._client is client:
                self._client = None
