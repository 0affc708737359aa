"""The native store's circuit: once a wait for the database ran out, later ones are not made
for a short while.

Every wait is bounded, but under a server of threads each request that waits holds its thread
for the whole bound, and the requests behind it wait for a thread: in a partition they would
wait out the bound one after another. So a store that met a wait without an answer (a
statement that got none within its limit, a connection that could not be opened in time)
answers every later use at once, as unavailable, for ``OPEN_FOR`` seconds.
Then one use is let through to try the database, the others still answered at once while it
tries; its answer closes the circuit, another wait that runs out opens it again. A refusal
that comes at once (a connection refused, a server shutting down) costs no wait and opens
nothing; nor does a connection the server ended, which another connection may serve.
"""

from __future__ import annotations

import math
import threading
from time import monotonic

__all__ = ["OPEN_FOR", "Circuit"]

# Seconds a store that met a wait without an answer answers at once, before trying again.
OPEN_FOR = 5.0


class Circuit:
    """Whether a store may wait for its database now. Shared by the threads and loops of
    one engine."""

    def __init__(self, trial: float) -> None:
        # ``trial``: the longest one use may take; a trial not heard of by then (its caller
        # gone, say) lets the next one through.
        self._trial = trial
        self._lock = threading.Lock()
        self._until: float | None = None  # None: closed
        self._trial_until: float | None = None

    def check(self) -> float | None:
        """None when the database may be asked now; while the circuit is open, the seconds
        until the next trial (at least one)."""
        if self._until is None:  # read without the lock: the common case costs nothing
            return None
        now = monotonic()
        with self._lock:
            until = self._until
            if until is None:
                return None
            if now >= until and (self._trial_until is None or now >= self._trial_until):
                self._trial_until = now + self._trial  # this use tries; the others wait for it
                return None
            next_try = max(until, self._trial_until or until)
        return float(math.ceil(max(next_try - now, 1.0)))

    def timed_out(self) -> None:
        """A wait for the database ran out: open for ``OPEN_FOR`` seconds from now."""
        with self._lock:
            self._until = monotonic() + OPEN_FOR
            self._trial_until = None

    def answered(self) -> None:
        """The database answered: closed."""
        if self._until is None:
            return
        with self._lock:
            self._until = None
            self._trial_until = None
