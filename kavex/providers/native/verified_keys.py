"""Which stored hash a recently verified API key matched, kept in memory for a while.

Verifying a presented key against its stored hash is slow on purpose (bcrypt or Argon2), so a
key that verified once is remembered: the SHA-256 digest of the presented key maps to the
stored hash it matched. The map is bounded (least recently used entries go first) and every
entry has a lifetime. An entry never admits a key by itself: the key's row is read on every
validation, and the entry counts only while that row still holds the hash it names, so
revocation, deactivation, expiry and the end of a rotation's grace period take effect at once,
as does deactivating the key's user or organisation (read in the same statement).
Nothing of it is stored or shared beyond the provider object.
"""

from __future__ import annotations

import hashlib
import threading
import time
from collections import OrderedDict
from collections.abc import Callable

__all__ = ["VerifiedKeys", "key_digest"]

MAX_ENTRIES = 4096
LIFETIME_S = 600.0


def key_digest(key: str) -> bytes:
    """The digest a presented key is remembered by (its plain value never is)."""
    return hashlib.sha256(key.encode("utf-8")).digest()


class VerifiedKeys:
    """A bounded least-recently-used map from a key's digest to the stored hash it matched."""

    def __init__(
        self,
        max_entries: int = MAX_ENTRIES,
        lifetime_s: float = LIFETIME_S,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._max_entries = max_entries
        self._lifetime_s = lifetime_s
        self._clock = clock
        self._entries: OrderedDict[bytes, tuple[str, float]] = OrderedDict()
        # A provider may be reached from several threads (each with its own loop).
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return len(self._entries)

    def matched_hash(self, digest: bytes) -> str | None:
        """The stored hash the key of ``digest`` matched, while its entry lives."""
        with self._lock:
            entry = self._entries.get(digest)
            if entry is None:
                return None
            stored_hash, expires = entry
            if self._clock() >= expires:
                del self._entries[digest]
                return None
            self._entries.move_to_end(digest)
            return stored_hash

    def remember(self, digest: bytes, stored_hash: str) -> None:
        """Record that the key of ``digest`` verified against ``stored_hash``."""
        with self._lock:
            self._entries[digest] = (stored_hash, self._clock() + self._lifetime_s)
            self._entries.move_to_end(digest)
            while len(self._entries) > self._max_entries:
                self._entries.popitem(last=False)

    def forget(self, digest: bytes) -> None:
        """Drop the entry of ``digest``: its hash no longer admits the key."""
        with self._lock:
            self._entries.pop(digest, None)
