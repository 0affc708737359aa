"""Which pages of a listing the store serves: an offset and a limit PostgreSQL takes."""

from __future__ import annotations

from kavex.core.exceptions import ValidationError

__all__ = ["check_page"]

# The largest offset or limit PostgreSQL takes.
_BIGINT_MAX = 2**63 - 1


def check_page(offset: int, limit: int) -> None:
    """Refuse a page the database would refuse: an offset or limit that is not a whole number
    from 0 to PostgreSQL's largest bigint."""
    for name, value in (("offset", offset), ("limit", limit)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise ValidationError(f"{name} must be a whole number (got {type(value).__name__})")
    if offset < 0 or limit < 0:
        raise ValidationError(
            f"offset and limit must not be negative (got offset={offset}, limit={limit})"
        )
    if offset > _BIGINT_MAX or limit > _BIGINT_MAX:
        raise ValidationError(f"offset and limit must be at most {_BIGINT_MAX}")
