"""One deadline for every wait of one web request, however many checks it makes.

A request's credential checks (``kavex.core.request_checks``) run with the request's
``RequestDeadline`` in force. A provider that waits (for a pooled connection, a new connection,
a statement) asks ``wait_limit`` how long it may: the first wait of the request fixes the
deadline at that moment plus the provider's budget, and every later wait gets what is left of
it, never more than its own limit. So a pool wait followed by a statement, or a middleware's
check followed by a guard's, take about one time-out together, not one each. Outside a request
each wait has its own limit.
"""

from __future__ import annotations

import time
from contextlib import AbstractContextManager
from contextvars import ContextVar, Token

__all__ = ["RequestDeadline", "wait_limit"]


class RequestDeadline:
    """The deadline of one request's waits, fixed by the first of them."""

    __slots__ = ("_ends",)

    def __init__(self) -> None:
        self._ends: float | None = None

    def remaining(self, limit: float, budget: float) -> float:
        """Seconds a wait of at most ``limit`` may take now; the first ask fixes the deadline
        ``budget`` seconds ahead. Zero once it has passed."""
        now = time.monotonic()
        if self._ends is None:
            self._ends = now + budget
        return max(0.0, min(limit, self._ends - now))

    def in_force(self) -> AbstractContextManager[None]:
        """This deadline for the waits of the block (and of the tasks it starts)."""
        return _InForce(self)


class _InForce:
    """The block of ``RequestDeadline.in_force``: entered at every check of every request, so
    a set and a reset, with no generator around them."""

    __slots__ = ("_deadline", "_token")

    _token: Token[RequestDeadline | None]

    def __init__(self, deadline: RequestDeadline) -> None:
        self._deadline = deadline

    def __enter__(self) -> None:
        self._token = _CURRENT.set(self._deadline)

    def __exit__(self, *exc_info: object) -> None:
        _CURRENT.reset(self._token)


_CURRENT: ContextVar[RequestDeadline | None] = ContextVar("kavex_request_deadline", default=None)


def wait_limit(limit: float, budget: float) -> float:
    """How long a wait of at most ``limit`` seconds may take: within the current request's
    deadline (fixed ``budget`` seconds after its first wait) when one is in force."""
    deadline = _CURRENT.get()
    return limit if deadline is None else deadline.remaining(limit, budget)
