"""Which rule the database refused, read from an integrity error's SQLSTATE and constraint name.

The driver's message quotes the offending values (e-mail addresses, user names), so it is
never parsed: the operations decide from the error class and the violated constraint alone.
Server versions differ in the codes they give one rule, so a rule is read from every code a
supported version gives it.
"""

from __future__ import annotations

from dataclasses import dataclass

__all__ = [
    "FOREIGN_KEY_VIOLATION",
    "UNIQUE_VIOLATION",
    "Violation",
    "violation_of",
    "wrapped_driver_error",
]

UNIQUE_VIOLATION = "23505"
FOREIGN_KEY_VIOLATION = "23503"
# A deletion refused by an ON DELETE RESTRICT key: 23001 from PostgreSQL 18 on, 23503 before.
RESTRICT_VIOLATION = "23001"
_FOREIGN_KEY_CODES = frozenset({FOREIGN_KEY_VIOLATION, RESTRICT_VIOLATION})


@dataclass(frozen=True)
class Violation:
    """The refused rule: its SQLSTATE and the constraint's name (none when not reported)."""

    sqlstate: str | None
    constraint: str | None

    def is_unique(self, *constraints: str) -> bool:
        return self.sqlstate == UNIQUE_VIOLATION and self.constraint in constraints

    @property
    def foreign_key(self) -> bool:
        """Whether a foreign key refused the change, whichever one."""
        return self.sqlstate in _FOREIGN_KEY_CODES

    def is_foreign_key(self, *constraints: str) -> bool:
        return self.foreign_key and self.constraint in constraints


def violation_of(error: Exception) -> Violation:
    """Read the SQLSTATE and constraint name of ``error`` from the driver error it wraps.

    Both driver shapes are read: the asynchronous one (``sqlstate`` on the adapted error, the
    constraint on the driver's own exception inside it) and the synchronous one (``pgcode``,
    the constraint in ``diag``). A missing attribute never raises: an error of another
    database or a stand-in simply reports neither.
    """
    orig = getattr(error, "orig", None)
    if orig is None:
        return Violation(None, None)
    sqlstate = getattr(orig, "sqlstate", None) or getattr(orig, "pgcode", None)
    constraint = getattr(orig, "constraint_name", None)
    diag = getattr(orig, "diag", None)
    if constraint is None and diag is not None:
        constraint = getattr(diag, "constraint_name", None)
    if constraint is None:
        constraint = getattr(wrapped_driver_error(orig), "constraint_name", None)
    return Violation(sqlstate, constraint)


def wrapped_driver_error(adapted: object) -> BaseException | None:
    """The asynchronous driver's own exception inside the error SQLAlchemy adapted from it
    (kept as ``orig`` by SQLAlchemy 2.1, as the cause by 2.0); None for a driver's own error."""
    for inner in (getattr(adapted, "orig", None), getattr(adapted, "__cause__", None)):
        if isinstance(inner, BaseException):
            return inner
    return None
