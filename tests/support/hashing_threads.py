"""The native store's hashing threads, made anew for a test with the bounds it sets: kept
busy for as long as a block lasts, or waited for as long as a slow machine needs."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Iterator
from contextlib import contextmanager

import pytest

from kavex.providers.native import hashing_pool


@contextmanager
def hashing_threads_busy(monkeypatch: pytest.MonkeyPatch, wait: str = "0.2") -> Iterator[None]:
    """One hashing thread, on which a hash may wait ``wait`` seconds, taken by a job of the
    block's length: every hash of the block waits for it."""
    monkeypatch.setenv(hashing_pool.HASHING_THREADS_VARIABLE, "1")
    monkeypatch.setenv(hashing_pool.HASHING_WAIT_VARIABLE, wait)
    monkeypatch.setattr(hashing_pool, "_pool_now", None)  # made anew, with these bounds
    began, done = threading.Event(), threading.Event()

    def hold() -> None:
        began.set()
        done.wait(30)

    holder = threading.Thread(target=lambda: asyncio.run(hashing_pool.on_hashing_threads(hold)))
    holder.start()
    try:
        assert began.wait(10), "the hashing thread did not take the job"
        yield
    finally:
        done.set()
        holder.join()
        pool = hashing_pool._pool_now
        if pool is not None:
            pool.executor.shutdown()
        monkeypatch.setattr(hashing_pool, "_pool_now", None)  # and after the block, anew


@contextmanager
def unhurried_hashing(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """For the block, hashing threads a hash may wait for as long as the machine needs: for a
    test of many logins at once that is not about the hashing bound (the default, a few
    seconds, is a production setting that a loaded test machine may exceed)."""
    monkeypatch.setenv(hashing_pool.HASHING_WAIT_VARIABLE, "600")
    monkeypatch.setattr(hashing_pool, "_pool_now", None)  # made anew, with this bound
    try:
        yield
    finally:
        pool = hashing_pool._pool_now
        if pool is not None:
            pool.executor.shutdown()
        monkeypatch.setattr(hashing_pool, "_pool_now", None)
