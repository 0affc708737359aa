import json
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic import ValidationError

from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from tests.support.hostile import any_values, nested, nested_list
from tests.support.scope_reference import child_and_parent_lists, reference_within

NOW = datetime.now(timezone.utc)


def link(scopes: list[str], principal_type: str = "agent") -> DelegationLink:
    return DelegationLink(
        principal_id="p",
        principal_type=principal_type,
        delegated_at=NOW,
        scope=DelegationScope(scopes=scopes),
    )


def chain(*scope_lists: list[str]) -> DelegationChain:
    return DelegationChain(links=[link(scopes) for scopes in scope_lists], task_id="t1")


def test_record_defaults_and_fresh_mappings() -> None:
    scope, other = DelegationScope(scopes=["a:b"]), DelegationScope(scopes=[])
    assert (scope.resource_constraints, scope.max_actions, scope.expires_in_seconds) == (
        {},
        None,
        3600,
    )
    scope.resource_constraints["k"] = 1
    assert other.resource_constraints == {}
    task, other_task = TaskContext(id="t", purpose="p"), TaskContext(id="t", purpose="p")
    assert task.data_sensitivity == "standard"
    task.metadata["k"] = 1
    assert other_task.metadata == {}
    assert chain([]).max_depth == 5
    agent_link = link([], principal_type="agent")
    assert agent_link.principal_type is PrincipalType.AGENT and agent_link.principal_type == "agent"
    assert agent_link.profile is None


def test_chain_properties() -> None:
    empty = chain()
    assert empty.depth == 0 and empty.effective_scopes() == set()
    with pytest.raises(IndexError):
        _ = empty.root_principal
    with pytest.raises(IndexError):
        _ = empty.leaf_principal
    single = chain(["a:b"])
    assert single.depth == 1 and single.root_principal is single.leaf_principal
    long = DelegationChain(links=[link(["*"]) for _ in range(7)], task_id="t", max_depth=5)
    assert long.depth == 7
    users_first = DelegationChain(links=[link(["*"], "user"), link(["a:b"])], task_id="t")
    assert users_first.root_principal.principal_type == "user"
    assert users_first.leaf_principal.scope.scopes == ["a:b"]


@pytest.mark.parametrize(
    ("scope_lists", "expected"),
    [
        ([["*"], ["*"]], {"*"}),
        ([["*"], ["api:read", "api:write"], ["api:read"]], {"api:read"}),
        ([["*"], ["calendar:*"], ["calendar:read"]], set()),
        ([["*"], ["calendar:read"], ["calendar:*"]], {"calendar:read"}),
        ([["*", "docs:read"]], {"*", "docs:read"}),
        ([["*", "docs:read"], ["docs:read"]], {"docs:read"}),
        ([["*", "docs:read"], ["*", "users:read"]], {"*", "docs:read"}),
        ([["*", "*"], ["docs:read"]], set()),
        ([["*"], ["docs:read"]], {"docs:read"}),
        ([["*"], [], ["*"]], set()),
        ([["*"], ["api:read"], ["api:read", "api:write"]], {"api:read"}),
        ([["a:b", "a:b", "c:d"]], {"a:b", "c:d"}),
        # Escalation: a wildcard survives only "*" or the identical wildcard.
        ([["calendar:*"], ["*:*"]], set()),
        ([["*:read"], ["*:*"]], set()),
        ([["*:read"], ["calendar:*"]], set()),
        ([["calendar:*"], ["calendar:*", "x:y"]], {"calendar:*"}),
        ([["calendar:*", "*:read"], ["*", "z:z"]], {"calendar:*", "*:read"}),
        # Concrete scopes still narrow through wildcard grants of later links.
        ([["calendar:read", "api:read"], ["*:read"]], {"calendar:read", "api:read"}),
    ],
)
def test_effective_scopes(scope_lists: list[list[str]], expected: set[str]) -> None:
    assert chain(*scope_lists).effective_scopes() == expected


def test_effective_scopes_fresh_each_call() -> None:
    delegation = chain(["a:b"], ["a:*"])
    first = delegation.effective_scopes()
    first.add("x:y")
    assert delegation.effective_scopes() == {"a:b"}
    assert delegation.links[0].scope.scopes == ["a:b"]


TOKEN_FIELDS: dict[str, object] = {
    "token": "secret.jwt.value",
    "chain": {"links": [], "task_id": "t1"},
    "scope": {"scopes": ["docs:read"]},
    "task": {"id": "t1", "purpose": "summarise"},
    "issued_at": NOW,
    "expires_at": NOW - timedelta(hours=1),
    "agent_id": "agt_1",
}


def test_token_from_mappings_fills_nested_defaults() -> None:
    token = DelegationToken(**TOKEN_FIELDS)
    assert isinstance(token.chain, DelegationChain) and token.chain.max_depth == 5
    assert isinstance(token.scope, DelegationScope) and token.scope.expires_in_seconds == 3600
    assert isinstance(token.task, TaskContext) and token.task.data_sensitivity == "standard"
    assert "secret" not in repr(token)


@pytest.mark.parametrize("missing", list(TOKEN_FIELDS))
def test_token_requires_every_field(missing: str) -> None:
    fields = {name: value for name, value in TOKEN_FIELDS.items() if name != missing}
    with pytest.raises(ValidationError) as caught:
        DelegationToken(**fields)
    assert missing in str(caught.value)
    assert "secret" not in str(caught.value)


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"expires_in_seconds": 0}, "greater than 0"),
        ({"expires_in_seconds": 10**20}, "less than or equal to 31622400"),
        ({"max_actions": -(2**63) - 1}, "greater than or equal to -9223372036854775808"),
        ({"max_actions": 2**63}, "less than or equal to 9223372036854775807"),
        ({"resource_constraints": {"k": nested(33)}}, "nests deeper than 32 levels"),
        ({"resource_constraints": {"k": nested_list(100_000)}}, "nests deeper than 32 levels"),
        ({"resource_constraints": {"k": {1, 2}}}, "holds a value of type set"),
        ({"resource_constraints": {"k": float("nan")}}, "holds a number that is not finite"),
    ],
)
def test_scope_bounds_what_a_token_may_carry(fields: dict[str, Any], message: str) -> None:
    with pytest.raises(ValidationError, match=message):
        DelegationScope(scopes=["a:b"], **fields)


def test_scope_accepts_its_limits() -> None:
    scope = DelegationScope(
        scopes=[],
        resource_constraints={"k": nested(31)},
        max_actions=2**63 - 1,
        expires_in_seconds=366 * 24 * 3600,
    )
    assert scope.max_actions == 2**63 - 1


@pytest.mark.parametrize("profile", [nested(40), {"k": b"raw"}])
def test_link_refuses_a_profile_no_token_can_carry(profile: dict[str, Any]) -> None:
    with pytest.raises(ValidationError, match="profile"):
        DelegationLink(
            principal_id="p",
            principal_type="user",
            delegated_at=NOW,
            scope=DelegationScope(scopes=[]),
            profile=profile,
        )


@given(constraints=st.dictionaries(st.text(max_size=4), any_values, max_size=3))
def test_scope_constraints_are_plain_json_or_refused(constraints: dict[str, Any]) -> None:
    try:
        scope = DelegationScope(scopes=[], resource_constraints=constraints)
    except ValidationError as exc:
        assert "resource_constraints" in str(exc)
    else:
        encoded = json.dumps(scope.resource_constraints, allow_nan=False)
        assert json.loads(encoded) == constraints


@given(lists=child_and_parent_lists(), third=st.sampled_from([["*"], ["a:*"], ["*:a", "b:b"]]))
def test_effective_scopes_narrow_by_the_pairwise_rule(
    lists: tuple[list[str], list[str]], third: list[str]
) -> None:
    first, second = lists
    expected: set[str] | None = None
    for granted in (first, second, third):
        if granted == ["*"]:
            continue
        if expected is None:
            expected = set(granted)
        else:
            expected = {scope for scope in expected if reference_within(scope, granted)}
    assert chain(first, second, third).effective_scopes() == (
        {"*"} if expected is None else expected
    )
