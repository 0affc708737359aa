"""The native mixins' own implementations of the operations that a combined read stands for.

A read that answers several capabilities' operations in one statement (a session check with
its user's permissions, a whole delegation chain's state) is taken only while the store answers
each of them with a native mixin's own implementation. Each mixin marks its implementation
here where it defines it, so that the reads ask by operation name and never import one
another's mixins.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, TypeVar

from kavex.core.method_overrides import replaced

__all__ = ["answers_as_native", "own_operation"]

F = TypeVar("F", bound=Callable[..., Any])

_OWN: dict[str, list[object]] = {}


def own_operation(function: F) -> F:
    """Mark ``function`` as a native mixin's own implementation of its operation."""
    _OWN.setdefault(function.__name__, []).append(function)
    return function


def answers_as_native(store: object, *operations: str) -> bool:
    """Whether ``store`` answers every one of ``operations`` with a native mixin's own
    implementation: its class has them all, and neither a subclass nor the instance replaced
    one."""
    return all(
        hasattr(type(store), name) and not replaced(store, name, *_OWN.get(name, ()))
        for name in operations
    )
