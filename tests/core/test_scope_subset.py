"""Handing scopes down never lets a child reach more than its parent."""

import pytest
from hypothesis import example, given

from kavex.core.delegation.ceilings import scopes_within_ceiling
from kavex.core.scope_subset import scope_within, scopes_not_within
from kavex.core.types.agent import AgentIdentity, AgentType
from tests.support.scope_reference import (
    child_and_parent_lists,
    reference_not_within,
    reference_within,
)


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
