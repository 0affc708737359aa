"""A transparent wrapper that records every method call made on the object it wraps.

Tests use it to see which provider operations a caller reached and in which argument form
(by position or by keyword), while the wrapped in-memory provider does the real work.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["Call", "CallLog"]


@dataclass(frozen=True)
class Call:
    name: str
    args: tuple[Any, ...]
    kwargs: dict[str, Any] = field(default_factory=dict)


class CallLog:
    """Forwards every attribute to ``target``; calls of its methods are recorded in order."""

    def __init__(self, target: Any) -> None:
        self._target = target
        self.calls: list[Call] = []

    def __getattr__(self, name: str) -> Any:
        attribute = getattr(self._target, name)
        if not callable(attribute):
            return attribute

        def record(*args: Any, **kwargs: Any) -> Any:
            self.calls.append(Call(name, args, kwargs))
            return attribute(*args, **kwargs)

        return record

    @property
    def target(self) -> Any:
        return self._target

    def names(self) -> list[str]:
        return [call.name for call in self.calls]

    def of(self, name: str) -> list[Call]:
        return [call for call in self.calls if call.name == name]

    def only(self, name: str) -> Call:
        """The one call of ``name``; fails when there were none or several."""
        found = self.of(name)
        assert len(found) == 1, f"expected one call of {name}, got {self.names()}"
        return found[0]
