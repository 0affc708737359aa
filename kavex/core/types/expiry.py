"""The expiry test shared by the records that carry an end of lifetime, the reading of a time
without a zone that it rests on, and the whole-second expiry a signed token carries."""

from __future__ import annotations

from datetime import datetime, timezone

__all__ = ["as_utc_if_naive", "expiry_claim", "has_expired"]

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def as_utc_if_naive(moment: datetime) -> datetime:
    """``moment`` itself, or UTC attached to it when it has no zone.

    The native store keeps naive UTC and hands such times on unchanged; reading them as local
    time would shift them, and comparing them with aware times would fail.
    """
    if moment.utcoffset() is None:
        return moment.replace(tzinfo=timezone.utc)
    return moment


def has_expired(expires_at: datetime | None) -> bool:
    """Whether ``expires_at`` lies strictly before now; none never expires. A time without a
    zone is read as UTC."""
    if expires_at is None:
        return False
    return datetime.now(timezone.utc) > as_utc_if_naive(expires_at)


def expiry_claim(moment: datetime) -> int:
    """The "exp" of a token whose lifetime ends at ``moment``: POSIX seconds, rounded up.

    A token counts as expired from the second of its "exp" on, so a fraction dropped would
    end a token asked for one second within a few milliseconds of its issue.
    """
    elapsed = as_utc_if_naive(moment) - _EPOCH
    seconds = elapsed.days * 86400 + elapsed.seconds
    return seconds + 1 if elapsed.microseconds else seconds
