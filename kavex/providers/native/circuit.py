"""The native store's circuit: while its database does not answer, uses are refused at once
rather than each waiting out its bound.

Every wait is bounded, but under a server of threads each request that waits holds its thread
for the whole bound, and the requests behind it wait for a thread: in a partition they would
wait out the bound one after another. So when a wait for the database ran out (a statement
that got no answer within its limit, a connection that could not be opened in time) and
nothing else of the database was heard all that while, every later use is answered at once,
as unavailable, for ``OPEN_FOR`` seconds. One wait that ran out while other uses were
answered tells of that one connection (a lost SYN, a stuck accept), not of the database, and
opens nothing.

Then one use is let through to try the database (the trial), the others still answered at
once while it tries. Any answer of the database closes the circuit; another wait that runs
out opens it again; a trial that ends with neither (its caller cancelled, its connection
ended under it) lets the next use try at once. What a use does to finish what it began (a
statement sent once more on a fresh connection after its connection ended) is part of the
same use: ``continuing()`` marks it, and the circuit lets it through.

A refusal that comes at once (a connection refused, a server shutting down) costs no wait and
opens nothing.
"""

from __future__ import annotations

import math
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar
from time import monotonic

__all__ = ["NO_TRIAL", "OPEN_FOR", "Circuit", "CircuitOpen", "continuing"]

# Seconds a store whose database did not answer answers at once, before trying again.
OPEN_FOR = 5.0

# What ``Circuit.admit`` gives a use that is not the trial.
NO_TRIAL = 0

# Set while a use finishes what it began after the circuit let it through.
_CONTINUING: ContextVar[bool] = ContextVar("kavex_circuit_continuing", default=False)


@contextmanager
def continuing() -> Iterator[None]:
    """The block continues a use the circuit let through: it is not refused."""
    token = _CONTINUING.set(True)
    try:
        yield
    finally:
        _CONTINUING.reset(token)


class CircuitOpen(Exception):
    """The circuit refuses a use now; ``retry_after``: whole seconds until the next trial."""

    def __init__(self, retry_after: float) -> None:
        super().__init__(retry_after)
        self.retry_after = retry_after


class Circuit:
    """Whether a store may ask its database now. Shared by the threads and loops of one
    engine."""

    def __init__(self, trial: float) -> None:
        # ``trial``: the longest one use may take; a trial neither settled nor let go by then
        # (a connection lost track of, say) lets the next one through.
        self._trial = trial
        self._lock = threading.Lock()
        self._until: float | None = None  # None: closed
        self._trial_until: float | None = None  # None: no trial under way
        self._trials = NO_TRIAL  # the number of the last trial let through
        # When the database last answered; read by a wait that ran out.
        self._answered_at = -math.inf

    def admit(self) -> int:
        """Let a use through: ``NO_TRIAL`` while the circuit is closed (or the use continues
        one let through), the trial's number when this use is the trial, which the caller
        hands to ``let_go`` should it end without an answer. Raises ``CircuitOpen`` while the
        circuit is open and another use tries, or none may yet."""
        if self._until is None or _CONTINUING.get():  # read without the lock: the common case
            return NO_TRIAL
        now = monotonic()
        with self._lock:
            until = self._until
            if until is None:
                return NO_TRIAL
            trial_until = self._trial_until
            if now >= until and (trial_until is None or now >= trial_until):
                self._trial_until = now + self._trial  # this use tries; the others wait for it
                self._trials += 1
                return self._trials
            next_try = until if trial_until is None else max(until, trial_until)
        raise CircuitOpen(float(math.ceil(max(next_try - now, 1.0))))

    def let_go(self, trial: int) -> None:
        """The use let through as ``trial`` ended without an answer or a wait that ran out
        (its caller gone, its connection ended): the next use tries at once. Nothing for
        ``NO_TRIAL``, nor once the trial was settled."""
        if trial == NO_TRIAL:
            return
        with self._lock:
            if self._trials == trial and self._until is not None:
                self._trial_until = None

    def timed_out(self, waited: float) -> None:
        """A wait for the database ran out after ``waited`` seconds: open for ``OPEN_FOR``
        seconds from now, unless the database answered another use meanwhile."""
        now = monotonic()
        with self._lock:
            if self._answered_at > now - waited:
                return  # that one connection did not answer; the database did
            self._until = now + OPEN_FOR
            self._trial_until = None

    def answered(self) -> None:
        """The database answered: closed."""
        self._answered_at = monotonic()
        if self._until is None:
            return
        with self._lock:
            self._until = None
            self._trial_until = None
