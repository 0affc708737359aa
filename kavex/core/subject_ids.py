"""Which texts an outside identity service may give as the id of a user.

A back end gives every user an id of a few dozen visible characters. An id that is blank,
holds a control or other unprintable character, or runs beyond ``MAX_SUBJECT_LENGTH`` names no
user: it would reach logs, audit records, cache keys and other back ends' paths as something
else. A provider that reads one refuses the answer as malformed (an outage), never as a
user.
"""

from __future__ import annotations

__all__ = ["MAX_SUBJECT_LENGTH", "subject_fault"]

# Beyond the longest ids the back ends issue (UUIDs, Keycloak's "f:<component>:<username>"
# ids of federated users, whose username is at most 255 characters).
MAX_SUBJECT_LENGTH = 320


def subject_fault(subject: str) -> str | None:
    """Why ``subject`` is no user id a back end gives, or none when it is one."""
    if not subject.strip():
        return "is blank"
    if len(subject) > MAX_SUBJECT_LENGTH:
        return f"is longer than {MAX_SUBJECT_LENGTH} characters"
    if not subject.isprintable():
        return "holds a control or unprintable character"
    return None
