"""Password changes a login may have raced, as one gateway sees them.

A session provider with ``create_login_session`` holds a login's session to the password the
login verified. One without it opens the session with ``create_session``, which knows nothing
of the login: a password replaced between the login's check and that opening would leave a
session on the old password, since the change ended the user's sessions before this one
existed. The gateway closes that gap for the password changes made through it: a login whose
run overlaps a change of its user's password (begun before the login's session was opened,
finished after the login began) keeps no session. An MFA login is judged from its first step
to its second: the first hands out a ``mark`` (carried in the challenge's binding) that the
second resumes from.
"""

from __future__ import annotations

import secrets
from collections import OrderedDict
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager, contextmanager

__all__ = ["LoginInProgress", "PasswordRaces"]

# The users whose last password change is remembered: an MFA login may finish long after its
# first step, so the changes are kept while logins are pending, within this bound.
_REMEMBERED = 10_000


class PasswordRaces:
    """The password changes of one gateway that a login in progress may have raced."""

    def __init__(self) -> None:
        self._epoch = secrets.token_hex(8)  # tells this gateway's marks from another's
        self._finished = 0  # password changes finished, counted
        self._changing: dict[str, int] = {}  # user id -> changes under way
        # User id -> count at its last change, the least recent first. A login that began
        # before the last change no longer remembered (``_forgotten``) counts as raced.
        self._last_finished: OrderedDict[str, int] = OrderedDict()
        self._forgotten = 0

    @asynccontextmanager
    async def changing_password(self, user_id: str) -> AsyncIterator[None]:
        """Around a change that ends ``user_id``'s sessions, marked before it begins."""
        self._changing[user_id] = self._changing.get(user_id, 0) + 1
        try:
            yield
        finally:
            self._finished += 1
            self._last_finished[user_id] = self._finished
            self._last_finished.move_to_end(user_id)
            if len(self._last_finished) > _REMEMBERED:
                self._forgotten = self._last_finished.popitem(last=False)[1]
            left = self._changing[user_id] - 1
            if left:
                self._changing[user_id] = left
            else:
                del self._changing[user_id]

    @contextmanager
    def login(self, resumed: str | None = None) -> Iterator[LoginInProgress]:
        """Around a login, or around the step that finishes one whose first step handed out
        the mark ``resumed``: ``raced(user_id)`` tells, once its session is open, whether a
        change of that user's password overlapped it."""
        yield LoginInProgress(self, self._began(resumed))

    def _began(self, resumed: str | None) -> int:
        """Where a login's judgement starts: at its first step's mark, when this gateway made
        it; else now (another process's changes are for the store's own road to tell)."""
        epoch, _, count = (resumed or "").partition(":")
        if epoch == self._epoch and count.isascii() and count.isdecimal():
            return min(int(count), self._finished)
        return self._finished

    def _raced(self, user_id: str, began: int) -> bool:
        return (
            user_id in self._changing
            or began < self._forgotten
            or self._last_finished.get(user_id, began) > began
        )


class LoginInProgress:
    """A login under way, as the password changes it may race see it."""

    def __init__(self, races: PasswordRaces, began: int) -> None:
        self._races = races
        self._began = began

    def mark(self) -> str:
        """Where this login began, for a step that finishes it later (``login(resumed=...)``)."""
        return f"{self._races._epoch}:{self._began}"

    def raced(self, user_id: str) -> bool:
        """Whether a change of ``user_id``'s password was under way, or finished, since this
        login began."""
        return self._races._raced(user_id, self._began)
