"""The worker threads the native store hashes and verifies passwords on.

Such hashes are slow by design and each takes a core (an Argon2 hash several). In the default
executor a burst of logins (abandoned ones among them: a login's work goes on after its
client left) would take every one of its threads, and with them the cores the event loop
needs to serve the other requests and to give their connections back; so passwords are hashed
on a pool of their own, of half the cores (one at least), and the rest serve the loop and the
database. A hash beyond it waits its turn there, holding no connection. API keys stay in the
default executor: a key's check does not queue behind a burst of logins.
"""

from __future__ import annotations

import asyncio
import functools
import os
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import ParamSpec, TypeVar

__all__ = ["HASHING_WORKERS", "on_hashing_threads"]

P = ParamSpec("P")
T = TypeVar("T")

HASHING_WORKERS = max(1, (os.cpu_count() or 2) // 2)

_lock = threading.Lock()
_executor: ThreadPoolExecutor | None = None


def _pool() -> ThreadPoolExecutor:
    global _executor
    with _lock:
        if _executor is None:
            _executor = ThreadPoolExecutor(HASHING_WORKERS, thread_name_prefix="kavex-hashing")
        return _executor


def _forget_pool() -> None:
    # A forked child has the pool object but none of its threads: start anew.
    global _executor, _lock
    _executor = None
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_pool)


async def on_hashing_threads(work: Callable[P, T], *args: P.args, **kwargs: P.kwargs) -> T:
    """``work(*args, **kwargs)``, a hash or a verification, awaited on the hashing threads."""
    call = functools.partial(work, *args, **kwargs)
    return await asyncio.get_running_loop().run_in_executor(_pool(), call)
