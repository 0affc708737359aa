"""The expiry test shared by the records that carry an end of lifetime."""

from __future__ import annotations

from datetime import datetime, timezone

__all__ = ["has_expired"]


def has_expired(expires_at: datetime | None) -> bool:
    """Whether ``expires_at`` lies strictly before now; none never expires.

    A time without a zone is read as UTC: the native store keeps naive UTC and hands such
    times on unchanged, and failing on them would turn a stored key into a crash.
    """
    if expires_at is None:
        return False
    if expires_at.utcoffset() is None:
        expires_at = expires_at.replace(tzinfo=timezone.utc)
    return datetime.now(timezone.utc) > expires_at
