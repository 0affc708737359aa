"""The expiry test shared by the records that carry an end of lifetime, and the reading of a
time without a zone that it rests on."""

from __future__ import annotations

from datetime import datetime, timezone

__all__ = ["as_utc_if_naive", "has_expired"]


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
