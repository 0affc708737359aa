"""Handing scopes down never lets a child reach more than its parent."""

import pytest

from kavex.core.scope_subset import scope_within


@pytest.mark.parametrize(
    ("child", "parents", "within"),
    [
        ("calendar:read", ["calendar:*"], True),
        ("calendar:read", ["*:read"], True),
        ("calendar:read", ["*"], True),
        ("calendar:read", ["*:*"], False),
        ("calendar:*", ["calendar:*"], True),
        ("calendar:*", ["*"], True),
        ("calendar:*", ["*:*"], False),
        ("calendar:*", ["calendar:read", "calendar:write"], False),
        ("*:read", ["*:*"], False),
        ("*:read", ["*:read"], True),
        ("*:read", ["calendar:*"], False),
        ("*", ["*:*", "calendar:*"], False),
        ("*", ["*"], True),
        ("*:*", ["*:*"], True),
        ("read", ["read"], True),
        ("read", ["*:read"], False),
        ("mail:send", [], False),
    ],
)
def test_scope_within(child: str, parents: list[str], within: bool) -> None:
    assert scope_within(child, parents) is within
