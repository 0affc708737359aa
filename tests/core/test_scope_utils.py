"""Wildcard scope matching."""

from collections.abc import Iterator

import pytest

from kavex.core.scope_utils import is_permitted, scope_matches


def _single_pass(items: list[str], visited: list[str]) -> Iterator[str]:
    for item in items:
        visited.append(item)
        yield item


# granted: one scope (checked by scope_matches and as a one-member collection) or a collection;
# visits: how many members is_permitted may consume from a single-pass iterable.
@pytest.mark.parametrize(
    ("granted", "required", "expected", "visits"),
    [
        ("calendar:read", "calendar:read", True, 1),
        ("*", "calendar:read", True, 1),
        ("*", "read", True, 1),
        ("*", "", True, 1),
        ("", "", True, 1),
        ("", "calendar:read", False, 1),
        ("read", "read", True, 1),
        ("read", "calendar:read", False, 1),
        ("calendar:*", "calendar:read", True, 1),
        ("calendar:*", "api:read", False, 1),
        ("calendar:*", "calendar", False, 1),
        ("calendar:*", "*", False, 1),
        ("calendar:*", "calendar:read:today", True, 1),
        ("*:read", "calendar:read", True, 1),
        ("*:read", "api:write", False, 1),
        ("*:read", "calendar:read:today", False, 1),
        ("*:*", "calendar:read", False, 1),
        ("*:*", "calendar:*", True, 1),
        ("*:*", "*:read", True, 1),
        ("calendar:read", "calendar:*", False, 1),
        ("api:read", "api:write", False, 1),
        ("Calendar:read", "calendar:read", False, 1),
        ("calendar:read ", "calendar:read", False, 1),
        (" *", "calendar:read", False, 1),
        (" *", " *", True, 1),
        ("calendar:*", "calendar:", True, 1),
        ("*:read", ":read", True, 1),
        ([], "calendar:read", False, 0),
        ([], "*", False, 0),
        (["users:read", "api:*"], "api:write", True, 2),
        (["users:read", "api:*", "billing:read"], "api:write", True, 2),
        (["users:read", "*", "api:write"], "anything", True, 2),
        (["users:read", "users:write"], "users:delete", False, 2),
    ],
)
def test_scope_table(granted: str | list[str], required: str, expected: bool, visits: int) -> None:
    if isinstance(granted, str):
        assert scope_matches(granted, required) is expected
        granted = [granted]
    assert is_permitted(granted, required) is expected
    assert is_permitted(set(granted), required) is expected
    visited: list[str] = []
    remaining = _single_pass(granted, visited)
    assert is_permitted(remaining, required) is expected
    assert visited == granted[:visits]
    assert list(remaining) == granted[visits:]
