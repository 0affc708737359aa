from datetime import datetime, timedelta, timezone

import pytest

from kavex.core.types import expiry
from kavex.core.types.expiry import has_expired

NOW = datetime(2030, 6, 1, 12, 0, 0, tzinfo=timezone.utc)


@pytest.fixture
def frozen_now(monkeypatch: pytest.MonkeyPatch) -> datetime:
    class FrozenDatetime(datetime):
        @classmethod
        def now(cls, tz=None):
            return NOW.astimezone(tz)

    monkeypatch.setattr(expiry, "datetime", FrozenDatetime)
    return NOW


@pytest.mark.parametrize(
    ("expires_at", "expected"),
    [
        (None, False),
        (NOW, False),
        (NOW - timedelta(microseconds=1), True),
        (NOW + timedelta(hours=1), False),
        # The native store hands on naive UTC: read as UTC, never a type error.
        (NOW.replace(tzinfo=None), False),
        (NOW.replace(tzinfo=None) - timedelta(seconds=1), True),
        # Another zone compares by the instant it names: 13:59 at +02:00 is 11:59 UTC.
        (datetime(2030, 6, 1, 13, 59, tzinfo=timezone(timedelta(hours=2))), True),
        (datetime(2030, 6, 1, 14, 1, tzinfo=timezone(timedelta(hours=2))), False),
    ],
)
def test_has_expired(frozen_now: datetime, expires_at: datetime | None, expected: bool) -> None:
    assert has_expired(expires_at) is expected
