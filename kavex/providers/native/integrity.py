"""Which rule the database refused, read from an integrity error's SQLSTATE and constraint name.

The driver's message quotes the offending values (e-mail addresses, user names), so it is
never parsed: the operations decide from the error class and the violated constraint alone.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from sqlalchemy.exc import IntegrityError

__all__ = ["FOREIGN_KEY_VIOLATION", "UNIQUE_VIOLATION", "Violation", "violation_of"]

UNIQUE_VIOLATION = "23505"
FOREIGN_KEY_VIOLATION = "23503"


@dataclass(frozen=True)
class Violation:
    """The refused rule: its SQLSTATE and the constraint's name (none when not reported)."""

    sqlstate: str | None
    constraint: str | None

    def is_unique(self, *constraints: str) -> bool:
        return self.sqlstate == UNIQUE_VIOLATION and self.constraint in constraints

    def is_foreign_key(self, *constraints: str) -> bool:
        return self.sqlstate == FOREIGN_KEY_VIOLATION and self.constraint in constraints


def violation_of(error: IntegrityError) -> Violation:
    """Read the SQLSTATE and constraint name of ``error`` from the driver's own exception.

    The asyncpg adapter keeps the SQLSTATE on the adapted error, and the asyncpg exception,
    which names the constraint, as that error's cause.
    """
    orig = error.orig
    cause = getattr(orig, "__cause__", None)
    sqlstate = getattr(orig, "sqlstate", None) or getattr(cause, "sqlstate", None)
    return Violation(sqlstate, getattr(cause, "constraint_name", None))
