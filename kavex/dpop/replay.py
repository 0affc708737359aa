"""Detection of reused DPoP proof identifiers (`jti`), kept in memory per object."""

from __future__ import annotations

import heapq
import threading
import time

__all__ = ["DEFAULT_CACHE_TTL", "DEFAULT_MAX_SIZE", "ReplayCache"]

DEFAULT_CACHE_TTL = 600
DEFAULT_MAX_SIZE = 100000


class ReplayCache:
    """Remembers each `jti` it is shown and refuses it while remembered.

    Every operation holds the object's lock for its whole body, so of several concurrent
    offers of one `jti` at most one is accepted.
    """

    def __init__(self, ttl: int = DEFAULT_CACHE_TTL, max_size: int = DEFAULT_MAX_SIZE):
        self.ttl = ttl
        self.max_size = max_size
        # jti -> monotonic time after which it is forgotten; the heap holds the same entries
        # in expiry order so that a purge touches only what has expired.
        self._seen: dict[str, float] = {}
        self._expiry: list[tuple[float, str]] = []
        self._lock = threading.Lock()

    def check_and_store(self, jti: str, retain_for: float = 0.0) -> bool:
        """True when ``jti`` is fresh and now remembered; false when it was seen before or
        the cache is full.

        The entry is kept ``ttl`` seconds from now, or ``retain_for`` seconds when that is
        longer (a proof dated ahead of the clock stays acceptable past the ttl). A repeated
        offer does not prolong it. A value that is not text is no `jti`: false.
        """
        if not isinstance(jti, str):
            return False
        with self._lock:
            self._cleanup()
            if jti in self._seen:
                return False
            if len(self._seen) >= self.max_size:
                return False
            expires = time.monotonic() + max(self.ttl, retain_for)
            self._seen[jti] = expires
            heapq.heappush(self._expiry, (expires, jti))
            return True

    def _cleanup(self) -> None:
        """Drop expired entries; called with ``_lock`` held."""
        now = time.monotonic()
        while self._expiry and self._expiry[0][0] < now:
            _, jti = heapq.heappop(self._expiry)
            del self._seen[jti]
