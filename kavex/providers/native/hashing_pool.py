"""The worker threads the native store hashes and verifies passwords on, and how long a hash
may wait for one.

Such hashes are slow by design and each takes a core (an Argon2 hash several). In the default
executor a burst of logins (abandoned ones among them: a login's work goes on after its
client left) would take every one of its threads, and with them the cores the event loop
needs to serve the other requests and to give their connections back; so passwords are hashed
on a pool of their own, and the rest of the cores serve the loop and the database. A hash
beyond it waits its turn there, holding no connection. API keys stay in the default executor:
a key's check does not queue behind a burst of logins.

The pool has ``KAVEX_HASHING_THREADS`` threads, by default half the machine's cores (one at
least). That count is per process: a server of several worker processes shares the cores
among them, so it sets the variable to its share (half the cores divided by the workers).
A hash that would wait for a thread longer than ``KAVEX_HASHING_WAIT`` seconds (by the hashes
queued ahead of it and the time a hash has been taking), or that has waited that long, is not
made: the login answers unavailable at once, with the wait to try again after, rather than
holding the server's thread in the queue. A hash whose caller has gone before it began is
dropped from the queue.
"""

from __future__ import annotations

import asyncio
import functools
import math
import os
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from time import monotonic
from typing import ParamSpec, TypeVar

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError

__all__ = [
    "HASHING_THREADS_VARIABLE",
    "HASHING_WAIT_VARIABLE",
    "HASHING_WORKERS",
    "HashingBounds",
    "hashing_bounds",
    "on_hashing_threads",
]

P = ParamSpec("P")
T = TypeVar("T")

HASHING_THREADS_VARIABLE = "KAVEX_HASHING_THREADS"
HASHING_WAIT_VARIABLE = "KAVEX_HASHING_WAIT"
DEFAULT_HASHING_WAIT = 3.0
# Beyond these a setting is a slip (a count of milliseconds, say), refused as such.
_MAX_THREADS = 1024
_MAX_WAIT = 600.0

HASHING_WORKERS = max(1, (os.cpu_count() or 2) // 2)

# The weight of the newest hash in the running mean of how long one takes.
_NEWEST = 0.2


@dataclass(frozen=True)
class HashingBounds:
    """How many hashing threads a process runs, and how long a hash may wait for one."""

    threads: int
    wait: float


def _setting(name: str, default: str) -> str:
    return os.environ.get(name, "").strip() or default


def hashing_bounds() -> HashingBounds:
    """The bounds the environment sets; ``ConfigurationError`` naming the variable for a
    value that is no number within its range."""
    threads_text = _setting(HASHING_THREADS_VARIABLE, str(HASHING_WORKERS))
    try:
        threads = int(threads_text)
    except ValueError:
        threads = 0
    if not 1 <= threads <= _MAX_THREADS:
        raise ConfigurationError(
            f"{HASHING_THREADS_VARIABLE} must be a whole number from 1 to {_MAX_THREADS}",
            details={"field": HASHING_THREADS_VARIABLE},
        )
    try:
        wait = float(_setting(HASHING_WAIT_VARIABLE, str(DEFAULT_HASHING_WAIT)))
    except ValueError:
        wait = math.nan
    if not 0 < wait <= _MAX_WAIT:  # also refuses NaN
        raise ConfigurationError(
            f"{HASHING_WAIT_VARIABLE} must be a number of seconds above 0, at most {_MAX_WAIT:g}",
            details={"field": HASHING_WAIT_VARIABLE},
        )
    return HashingBounds(threads, wait)


class _HashingPool:
    """The threads, the hashes waiting for them, and how long a hash has been taking."""

    def __init__(self, bounds: HashingBounds) -> None:
        self.bounds = bounds
        self.executor = ThreadPoolExecutor(bounds.threads, thread_name_prefix="kavex-hashing")
        self._lock = threading.Lock()
        self._queued = 0  # submitted, not begun
        self._mean: float | None = None  # seconds a hash takes, running mean

    def expected_wait(self) -> float:
        """Seconds a hash submitted now would wait for a thread, by those queued ahead."""
        with self._lock:
            if self._mean is None:
                return 0.0
            return self._queued * self._mean / self.bounds.threads

    def queued(self, count: int) -> None:
        with self._lock:
            self._queued += count

    def took(self, seconds: float) -> None:
        with self._lock:
            previous = self._mean
            self._mean = seconds if previous is None else previous + _NEWEST * (seconds - previous)

    def run(self, call: Callable[[], T]) -> T:
        """``call`` on a hashing thread, its time counted."""
        self.queued(-1)
        began = monotonic()
        try:
            return call()
        finally:
            self.took(monotonic() - began)


_lock = threading.Lock()
_pool_now: _HashingPool | None = None


def _pool() -> _HashingPool:
    global _pool_now
    with _lock:
        if _pool_now is None:
            _pool_now = _HashingPool(hashing_bounds())
        return _pool_now


def _forget_pool() -> None:
    # A forked child has the pool object but none of its threads: start anew.
    global _pool_now, _lock
    _pool_now = None
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_pool)


def _busy(wait: float, bound: float) -> ProviderUnavailableError:
    # The text names the bound, not the wait: one cause, one operator's line per interval.
    outage = ProviderUnavailableError(
        "Every password hashing thread is busy: a hash would wait for one longer than"
        f" {HASHING_WAIT_VARIABLE} ({bound:g} s)"
    )
    outage.details["retry_after"] = float(max(1, math.ceil(wait)))
    return outage


async def on_hashing_threads(work: Callable[P, T], *args: P.args, **kwargs: P.kwargs) -> T:
    """``work(*args, **kwargs)``, a hash or a verification, awaited on the hashing threads;
    ``ProviderUnavailableError`` when it would wait, or has waited, longer than its bound for
    a thread."""
    pool = _pool()
    bound = pool.bounds.wait
    expected = pool.expected_wait()
    if expected > bound:
        raise _busy(expected, bound)
    call = functools.partial(work, *args, **kwargs)
    pool.queued(1)
    try:
        future = pool.executor.submit(pool.run, call)
    except BaseException:
        pool.queued(-1)
        raise
    result = asyncio.wrap_future(future)
    try:
        return await asyncio.wait_for(asyncio.shield(result), bound)
    except TimeoutError:
        if future.cancel():  # still queued: it never begins
            pool.queued(-1)
            raise _busy(bound, bound) from None
        return await result  # begun: a hash takes a hash's time
    except asyncio.CancelledError:
        if future.cancel():  # the caller left before its hash began
            pool.queued(-1)
        raise
