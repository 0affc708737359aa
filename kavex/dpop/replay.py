"""Detection of reused DPoP proof identifiers (`jti`), kept in memory per object.

The memory is bounded per sender key and in total, and a bound reached makes room rather
than refusing: the oldest entries of the key that reached its bound go first, and at the
total bound the oldest of all. A client signing proofs with keys of its own as fast as it can
therefore never gets another client's fresh proof refused; what it can cost is the memory of
proofs whose window has all but closed. Callers remember only proofs that passed every other
check, so a proof that fails one costs no entry.
"""

from __future__ import annotations

import threading
import time
from collections import OrderedDict

__all__ = ["DEFAULT_CACHE_TTL", "DEFAULT_MAX_PER_KEY", "DEFAULT_MAX_SIZE", "ReplayCache"]

DEFAULT_CACHE_TTL = 600
DEFAULT_MAX_SIZE = 100000
DEFAULT_MAX_PER_KEY = 10000

# An entry: the sender key's thumbprint ("" where the caller names none) and the jti.
_Entry = tuple[str, str]


class ReplayCache:
    """Remembers each `jti` it is shown, per sender key, and refuses it while remembered.

    Every operation holds the object's lock for its whole body, so of several concurrent
    offers of one `jti` at most one is accepted.
    """

    def __init__(
        self,
        ttl: int = DEFAULT_CACHE_TTL,
        max_size: int = DEFAULT_MAX_SIZE,
        max_per_key: int = DEFAULT_MAX_PER_KEY,
    ):
        self.ttl = ttl
        self.max_size = max_size
        self.max_per_key = max_per_key
        # Entry -> monotonic time after which it is forgotten, oldest first; and the same
        # entries of each key, oldest first, for the bound per key.
        self._seen: OrderedDict[_Entry, float] = OrderedDict()
        self._by_key: dict[str, OrderedDict[str, None]] = {}
        self._lock = threading.Lock()

    def __len__(self) -> int:
        with self._lock:
            return len(self._seen)

    def check_and_store(self, jti: str, retain_for: float = 0.0, key: str = "") -> bool:
        """True when ``jti`` is fresh for the sender ``key`` (a JWK thumbprint) and now
        remembered; false when it was seen before.

        The entry is kept ``ttl`` seconds from now, or ``retain_for`` seconds when that is
        longer (a proof dated ahead of the clock stays acceptable past the ttl). A repeated
        offer does not prolong it. A value that is not text is no `jti`: false.
        """
        if not isinstance(jti, str) or not isinstance(key, str):
            return False
        entry = (key, jti)
        now = time.monotonic()
        with self._lock:
            self._cleanup(now)
            expires = self._seen.get(entry)
            if expires is not None and expires >= now:
                return False
            if expires is not None:  # expired, left behind one that lives longer
                self._forget(entry)
            if self.max_size < 1 or self.max_per_key < 1:
                return False  # a cache that can remember nothing cannot tell a replay
            self._make_room(key)
            self._seen[entry] = now + max(self.ttl, retain_for)
            self._by_key.setdefault(key, OrderedDict())[jti] = None
            return True

    def _make_room(self, key: str) -> None:
        """Drop the oldest entries of ``key`` down below its bound, then the oldest of all
        below the total; called with ``_lock`` held."""
        own = self._by_key.get(key)
        while own and len(own) >= self.max_per_key:
            self._forget((key, next(iter(own))))
            own = self._by_key.get(key)
        while self._seen and len(self._seen) >= self.max_size:
            self._forget(next(iter(self._seen)))

    def _forget(self, entry: _Entry) -> None:
        del self._seen[entry]
        key, jti = entry
        own = self._by_key[key]
        del own[jti]
        if not own:
            del self._by_key[key]

    def _cleanup(self, now: float) -> None:
        """Drop expired entries from the old end; called with ``_lock`` held. Entries come in
        time order, so this stops at the first live one: one kept longer (dated ahead) may
        hold expired ones behind it until it goes, and counts them meanwhile."""
        while self._seen:
            entry, expires = next(iter(self._seen.items()))
            if expires >= now:
                break
            self._forget(entry)
