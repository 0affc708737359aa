"""The hashing threads' bounds as the environment sets them, and hashes that wait for a
thread: beyond their bound they are not made, and one whose caller left is dropped."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.providers.native import NativeProvider
from kavex.providers.native.hashing_pool import (
    DEFAULT_HASHING_WAIT,
    HASHING_THREADS_VARIABLE,
    HASHING_WAIT_VARIABLE,
    HASHING_WORKERS,
    HashingBounds,
    hashing_bounds,
    on_hashing_threads,
)
from tests.support.hashing_threads import hashing_threads_busy


@pytest.mark.parametrize(
    ("threads", "wait", "bounds"),
    [
        (None, None, HashingBounds(HASHING_WORKERS, DEFAULT_HASHING_WAIT)),
        ("", " ", HashingBounds(HASHING_WORKERS, DEFAULT_HASHING_WAIT)),
        ("2", "0.5", HashingBounds(2, 0.5)),
        (" 1024 ", "600", HashingBounds(1024, 600.0)),
    ],
)
def test_the_bounds_are_read_from_the_environment(
    monkeypatch: pytest.MonkeyPatch, threads: str | None, wait: str | None, bounds: HashingBounds
) -> None:
    for name, value in ((HASHING_THREADS_VARIABLE, threads), (HASHING_WAIT_VARIABLE, wait)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    assert hashing_bounds() == bounds


@pytest.mark.parametrize(
    ("variable", "value"),
    [
        (HASHING_THREADS_VARIABLE, "0"),
        (HASHING_THREADS_VARIABLE, "-2"),
        (HASHING_THREADS_VARIABLE, "1.5"),
        (HASHING_THREADS_VARIABLE, "four"),
        (HASHING_THREADS_VARIABLE, "1025"),
        (HASHING_THREADS_VARIABLE, "9" * 5000),
        (HASHING_WAIT_VARIABLE, "0"),
        (HASHING_WAIT_VARIABLE, "-1"),
        (HASHING_WAIT_VARIABLE, "nan"),
        (HASHING_WAIT_VARIABLE, "inf"),
        (HASHING_WAIT_VARIABLE, "601"),
        (HASHING_WAIT_VARIABLE, "soon"),
    ],
)
def test_a_setting_out_of_bounds_is_refused_as_the_store_is_made(
    monkeypatch: pytest.MonkeyPatch,
    native_config: Callable[..., Any],
    variable: str,
    value: str,
) -> None:
    monkeypatch.setenv(variable, value)
    with pytest.raises(ConfigurationError, match=variable) as refused:
        NativeProvider(native_config())
    assert refused.value.details == {"field": variable}


async def test_a_hash_that_gets_no_thread_in_time_is_not_made(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    made: list[str] = []
    with hashing_threads_busy(monkeypatch):
        with pytest.raises(ProviderUnavailableError, match=HASHING_WAIT_VARIABLE) as busy:
            await on_hashing_threads(made.append, "timed out")
        left = asyncio.ensure_future(on_hashing_threads(made.append, "left"))
        await asyncio.sleep(0)
        left.cancel()
        with pytest.raises(asyncio.CancelledError):
            await left
    assert busy.value.details["retry_after"] == 1
    assert await on_hashing_threads(made.append, "in time") is None
    assert made == ["in time"]
