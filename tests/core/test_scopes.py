"""Service:action scopes: which granted scope covers a scope asked for, and handing scopes
down never lets a child reach more than its parent."""

from collections.abc import Iterator

import pytest
from hypothesis import example, given

from kavex.core.delegation.ceilings import scopes_within_ceiling
from kavex.core.scopes import is_permitted, scope_matches, scope_within, scopes_not_within
from kavex.core.types.agent import AgentIdentity, AgentType
from tests.support.scope_reference import (
    child_and_parent_lists,
    reference_not_within,
    reference_within,
)

# Matching a scope asked for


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


# Handing scopes down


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


@given(lists=child_and_parent_lists())
def test_scopes_not_within_agrees_with_the_pairwise_rule(
    lists: tuple[list[str], list[str]],
) -> None:
    children, parents = lists
    assert scopes_not_within(children, parents) == reference_not_within(children, parents)
    assert [scope_within(child, parents) for child in children] == [
        reference_within(child, parents) for child in children
    ]


def test_scopes_not_within_keeps_child_order_and_repeats() -> None:
    assert scopes_not_within(["b:x", "a:y", "b:x", "c:z"], ["c:*"]) == ["b:x", "a:y", "b:x"]


@given(lists=child_and_parent_lists())
@example(lists=(["docs:*", "*:read", "*:*"], ["*:*"]))
def test_an_agent_ceiling_issues_exactly_what_validation_keeps(
    lists: tuple[list[str], list[str]],
) -> None:
    asked, ceiling = lists
    agent = AgentIdentity(
        id="agent:o:bot",
        name="bot",
        agent_type=AgentType.WORKER,
        owner_user_id="u",
        operator_org_id="o",
        allowed_scopes=ceiling,
    )
    for scope in asked:
        kept = scopes_within_ceiling([scope], ceiling)
        assert agent.has_scope(scope) is (scope in kept)
