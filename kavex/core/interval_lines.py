"""One log line per cause and interval, for a fault that meets every request alike.

A fault that lasts (a provider unreachable, a cache refusing every call) would write one line
per request, thousands a second, burying every other line. Its operator's line comes once
per cause within the interval, and the next one says how many answers went without one.
"""

from __future__ import annotations

import threading
from collections.abc import Hashable
from time import monotonic

__all__ = ["IntervalLines"]

# Causes remembered at most; older ones are forgotten first (their next line comes at once).
_CAUSES_KEPT = 256


class IntervalLines:
    """When each cause last had its line, and how many answers came since."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self._lock = threading.Lock()
        self._causes: dict[Hashable, tuple[float, int]] = {}

    def repeats(self, cause: Hashable) -> int | None:
        """None when ``cause`` had its line within the interval (this answer is counted);
        else how many answers of it went without a line since that one, the line now due."""
        now = monotonic()
        with self._lock:
            last, unlogged = self._causes.get(cause, (None, 0))
            if last is not None and now - last < self.interval:
                self._causes[cause] = (last, unlogged + 1)
                return None
            self._causes.pop(cause, None)
            if len(self._causes) >= _CAUSES_KEPT:
                del self._causes[next(iter(self._causes))]
            self._causes[cause] = (now, 0)
            return unlogged
