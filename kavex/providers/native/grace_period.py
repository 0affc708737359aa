"""The bound of the grace periods in which a replaced API key or partner secret still works."""

from __future__ import annotations

__all__ = ["GRACE_PERIOD_MAX_SECONDS", "check_grace_period"]

# Seven days: long enough to roll a secret out, short enough that a leaked one dies.
GRACE_PERIOD_MAX_SECONDS = 604800


def check_grace_period(grace_period_seconds: int | None) -> None:
    """Refuse a negative grace period or one above seven days; none means no grace period."""
    if grace_period_seconds is None:
        return
    if grace_period_seconds < 0:
        raise ValueError("grace_period_seconds must be non-negative")
    if grace_period_seconds > GRACE_PERIOD_MAX_SECONDS:
        raise ValueError(
            f"grace_period_seconds {grace_period_seconds} exceeds maximum allowed value of "
            f"{GRACE_PERIOD_MAX_SECONDS} seconds (7 days)"
        )
