"""Single-use server nonces (RFC 9449 section 8), kept in memory per object.

The DPoP providers no longer use them (``kavex.dpop.signed_nonce`` keeps nothing per nonce);
they stay for the applications that build their own flow with them.
"""

from __future__ import annotations

import logging
import secrets
import threading
import time
from collections import OrderedDict
from typing import Protocol

__all__ = ["DEFAULT_MAX_SIZE", "DEFAULT_NONCE_LIFETIME", "NonceChecker", "NonceManager"]

logger = logging.getLogger(__name__)

DEFAULT_NONCE_LIFETIME = 900
DEFAULT_MAX_SIZE = 100000


class NonceChecker(Protocol):
    """What the proof flow asks of a provider's nonces: whether a proof's nonce is good."""

    def validate(self, nonce: str) -> bool: ...


class NonceManager:
    """Issues nonces and accepts each one at most once, within ``lifetime`` seconds.

    Every operation holds the object's lock for its whole body, so it is atomic with respect
    to calls from other threads.
    """

    def __init__(self, lifetime: int = DEFAULT_NONCE_LIFETIME, max_size: int = DEFAULT_MAX_SIZE):
        self.lifetime = lifetime
        self.max_size = max_size
        # Nonce -> monotonic issue time. Issued in clock order under the lock, and all share
        # one lifetime, so the oldest entry is always the first to expire.
        self._nonces: OrderedDict[str, float] = OrderedDict()
        self._lock = threading.Lock()

    def generate(self) -> str:
        """A new nonce; raises ``RuntimeError`` while ``max_size`` nonces are live."""
        with self._lock:
            self._cleanup()
            if len(self._nonces) >= self.max_size:
                logger.warning(
                    "Nonce pool at capacity (%d), rejecting new nonce generation", self.max_size
                )
                raise RuntimeError(f"Nonce pool at capacity ({self.max_size})")
            nonce = secrets.token_urlsafe(32)
            self._nonces[nonce] = time.monotonic()
            return nonce

    def validate(self, nonce: str) -> bool:
        """Check and consume ``nonce``: true when this object issued it within its lifetime.
        A known nonce is spent whatever the answer; a value that is not text is no nonce."""
        if not isinstance(nonce, str):
            return False
        with self._lock:
            self._cleanup()
            issued = self._nonces.pop(nonce, None)
            if issued is None:
                return False
            return time.monotonic() - issued <= self.lifetime

    def _cleanup(self) -> None:
        """Drop expired nonces from the old end; called with ``_lock`` held."""
        now = time.monotonic()
        while self._nonces:
            oldest, issued = next(iter(self._nonces.items()))
            if now - issued <= self.lifetime:
                break
            del self._nonces[oldest]
