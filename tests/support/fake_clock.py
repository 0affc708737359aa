"""A monotonic clock that tests move by hand, patched into the module that reads it."""

from __future__ import annotations

from types import ModuleType

import pytest

__all__ = ["Clock", "install_clock"]


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def monotonic(self) -> float:
        return self.now


def install_clock(monkeypatch: pytest.MonkeyPatch, module: ModuleType) -> Clock:
    """A clock that ``module``'s ``monotonic`` reads for the rest of the test."""
    fake = Clock()
    monkeypatch.setattr(module, "monotonic", fake.monotonic)
    return fake
