"""Password changes a login may have raced, as one gateway sees them.

A session provider with ``create_login_session`` holds a login's session to the password the
login verified. One without it opens the session with ``create_session``, which knows nothing
of the login: a password replaced between the login's check and that opening would leave a
session on the old password, since the change ended the user's sessions before this one
existed. The gateway closes that gap for the password changes made through it: a login whose
run overlaps a change of its user's password (begun before the login's session was opened,
finished after the login began) keeps no session.
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager, contextmanager

__all__ = ["LoginInProgress", "SessionEndings"]


class SessionEndings:
    """The password changes of one gateway that a login in progress may have raced."""

    def __init__(self) -> None:
        self._finished = 0  # password changes finished, counted
        self._changing: dict[str, int] = {}  # user id -> changes under way
        self._last_finished: dict[str, int] = {}  # user id -> count at its last change
        self._logins = 0  # logins under way

    @asynccontextmanager
    async def changing_password(self, user_id: str) -> AsyncIterator[None]:
        """Around a change that ends ``user_id``'s sessions, marked before it begins."""
        self._changing[user_id] = self._changing.get(user_id, 0) + 1
        try:
            yield
        finally:
            self._finished += 1
            self._last_finished[user_id] = self._finished
            left = self._changing[user_id] - 1
            if left:
                self._changing[user_id] = left
            else:
                del self._changing[user_id]

    @contextmanager
    def login(self) -> Iterator[LoginInProgress]:
        """Around a login: ``raced(user_id)`` tells, once its session is open, whether a
        change of that user's password overlapped it."""
        self._logins += 1
        try:
            yield LoginInProgress(self, self._finished)
        finally:
            self._logins -= 1
            if not self._logins:
                # No login is left to judge by them.
                self._last_finished.clear()

    def _raced(self, user_id: str, began: int) -> bool:
        return user_id in self._changing or self._last_finished.get(user_id, began) > began


class LoginInProgress:
    """A login under way, as the password changes it may race see it."""

    def __init__(self, endings: SessionEndings, began: int) -> None:
        self._endings = endings
        self._began = began

    def raced(self, user_id: str) -> bool:
        """Whether a change of ``user_id``'s password was under way, or finished, since this
        login began."""
        return self._endings._raced(user_id, self._began)
