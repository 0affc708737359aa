"""Which of some functions ran while a block ran on this thread, as the interpreter's profiler
sees them: nothing is replaced or wrapped, so the methods an object resolves to, and every
decision taken by them, stay what they are."""

from __future__ import annotations

import inspect
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from types import FrameType
from typing import Any

__all__ = ["functions_run"]


@contextmanager
def functions_run(*functions: Callable[..., Any]) -> Iterator[set[Callable[..., Any]]]:
    """The set, filled while the block runs, of those of ``functions`` that ran (a coroutine
    function's body counts once it starts)."""
    by_code = {inspect.unwrap(function).__code__: function for function in functions}
    ran: set[Callable[..., Any]] = set()
    previous = sys.getprofile()

    def profile(frame: FrameType, event: str, arg: Any) -> None:
        if event == "call" and frame.f_code in by_code:
            ran.add(by_code[frame.f_code])

    sys.setprofile(profile)
    try:
        yield ran
    finally:
        sys.setprofile(previous)
