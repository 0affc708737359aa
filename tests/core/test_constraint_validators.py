"""A child delegation's resource constraints never widen its parent's."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.constraint_validators import (
    ResourceConstraintValidator,
    _strict_equal,
    composite_validator,
    identity_constraint_validator,
    numeric_lte_validator,
    set_subset_validator,
    string_equality_validator,
)
from kavex.core.types.result import ErrorCode, Result
from tests.support.hostile import any_values, json_values, nested, nested_list

string_eq = string_equality_validator
subset = set_subset_validator
lte = numeric_lte_validator
identity = identity_constraint_validator


class _Constraints(dict[str, Any]):
    """A dict subtype, as a caller might pass."""


@pytest.mark.parametrize(
    ("validator", "parent", "child"),
    [
        (string_eq, {}, {"tenant_id": "t1"}),
        (subset, {}, {"regions": ["eu"]}),
        (lte, {}, {"limit": 5}),
        (string_eq, {"tenant_id": "t1"}, {"tenant_id": "t1", "project": "p"}),
        (lte, {"limit": 10}, {"limit": 10.0}),
        (lte, {"limit": 10}, {"limit": -3}),
        (lte, {"limit": float("inf")}, {"limit": 10**400}),
        (lte, {"flag": True}, {"flag": 1}),
        (subset, {"r": ["a", "b"]}, {"r": []}),
        (subset, {"r": ["a", "b"]}, {"r": ["b", "b"]}),
        (subset, {"r": ["a", "b"]}, {"r": ["b", "a"]}),
        (subset, {"r": [1, "a"]}, {"r": [True, 1.0]}),
        # Values of other kinds pass the type-specific validators unchecked.
        (string_eq, {"m": {"x": 1}, "n": None, "r": ["a"]}, {}),
        (subset, {"m": {"x": 1}, "t": "t1", "limit": 3}, {"m": {"x": 2}}),
        (lte, {"m": {"x": 1}, "n": None, "t": "t1"}, {"n": 4}),
        (identity, {"a": 1, "b": [{"x": [1, 2]}]}, {"b": [{"x": [1, 2]}], "a": 1}),
        (identity, {}, {}),
        (identity, _Constraints(a=1), {"a": 1}),
        (composite_validator(), {"a": 1}, {"b": 2}),
        (composite_validator(string_eq, lte), {"t": "x", "n": 3}, {"t": "x", "n": 2}),
    ],
)
def test_accepts(
    validator: ResourceConstraintValidator, parent: dict[str, Any], child: dict[str, Any]
) -> None:
    parent_before, child_before = repr(parent), repr(child)
    result = validator(parent, child)
    assert result.is_ok and result.value is None
    assert (repr(parent), repr(child)) == (parent_before, child_before)


@pytest.mark.parametrize(
    ("validator", "parent", "child", "message", "details"),
    [
        *[
            (
                validator,
                {"k": value},
                {"other": value},
                "Child must include parent constraint key 'k'.",
                {"key": "k", "parent_value": value},
            )
            for validator, value in [(string_eq, "t1"), (subset, ["a"]), (lte, 5)]
        ],
        (
            string_eq,
            {"k": "5"},
            {"k": 5},
            "Constraint 'k' mismatch: parent='5', child='5'.",
            {"key": "k", "parent_value": "5", "child_value": 5},
        ),
        (
            subset,
            {"k": ["a"]},
            {"k": ("a",)},
            "Constraint 'k' must be a list in child, got tuple.",
            {"key": "k"},
        ),
        (
            subset,
            {"k": ["b", "a", "b"]},
            {"k": ["c", "a"]},
            "Constraint 'k' escalation: ['c'] not in parent ['a', 'b'].",
            {"key": "k", "escalated_values": ["c"]},
        ),
        (
            lte,
            {"k": 5},
            {"k": None},
            "Constraint 'k' must be numeric in child, got NoneType.",
            {"key": "k"},
        ),
        (
            lte,
            {"k": False},
            {"k": True},
            "Constraint 'k' escalation: child True > parent False.",
            {"key": "k", "parent_value": False, "child_value": True},
        ),
        (
            lte,
            {"k": 10},
            {"k": 10.5},
            "Constraint 'k' escalation: child 10.5 > parent 10.",
            {"key": "k", "parent_value": 10, "child_value": 10.5},
        ),
        # The first failing entry in the parent's order decides.
        (
            lte,
            {"b": 1, "a": 1},
            {"a": 2},
            "Child must include parent constraint key 'b'.",
            {"key": "b", "parent_value": 1},
        ),
        (
            identity,
            {},
            {"b": 1, "a": 2},
            "Child has extra constraint key 'a' not in parent.",
            {"missing_keys": [], "extra_keys": ["a", "b"], "changed_keys": []},
        ),
        (
            identity,
            {"tenant_id": "t1"},
            {"tenant_id": "t1", "project": "p"},
            "Child has extra constraint key 'project' not in parent.",
            {"missing_keys": [], "extra_keys": ["project"], "changed_keys": []},
        ),
        (
            identity,
            {"z": 1, "y": 2, "x": 3, "w": 4},
            {"z": 1.0, "y": True, "v": 0},
            "Child must include parent constraint key 'w'.",
            {"missing_keys": ["w", "x"], "extra_keys": ["v"], "changed_keys": ["y", "z"]},
        ),
        (
            identity,
            {"b": 1, "a": [2]},
            {"b": 1.0, "a": (2,), "c": 0},
            "Constraint 'a' mismatch.",
            {"missing_keys": [], "extra_keys": ["c"], "changed_keys": ["a", "b"]},
        ),
    ],
)
def test_refuses(
    validator: ResourceConstraintValidator,
    parent: dict[str, Any],
    child: dict[str, Any],
    message: str,
    details: dict[str, Any],
) -> None:
    error = validator(parent, child).error
    assert error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert error.code.value == "resource_constraint_violation"
    assert (error.message, error.details) == (message, details)


@pytest.mark.parametrize(
    ("parent_value", "child_value"),
    [
        (10, 10.0),
        (True, 1),
        ({"l": [1, {"n": 1}]}, {"l": [1, {"n": 1.0}]}),
        ({"l": [1, {"n": 1}]}, {"l": [1, {"n": True}]}),
        ([{"a": [1, 2]}], [{"a": [2, 1]}]),
        (["a", "b"], ["b", "a"]),
    ],
)
def test_identity_is_type_strict_and_positional(parent_value: Any, child_value: Any) -> None:
    error = identity({"k": parent_value}, {"k": child_value}).error
    assert error.message == "Constraint 'k' mismatch."
    assert error.details["changed_keys"] == ["k"]


@pytest.mark.parametrize(
    ("validator", "parent", "child", "message"),
    [
        (
            lte,
            {"k": 10},
            {"k": float("nan")},
            "Constraint 'k' must be a finite number in child, got nan.",
        ),
        (
            lte,
            {"k": 10},
            {"k": float("inf")},
            "Constraint 'k' must be a finite number in child, got inf.",
        ),
        (
            lte,
            {"k": 10},
            {"k": float("-inf")},
            "Constraint 'k' must be a finite number in child, got -inf.",
        ),
        (
            lte,
            {"k": float("nan")},
            {"k": 1},
            "Constraint 'k' has no usable limit in parent, got nan.",
        ),
        (
            subset,
            {"k": ["a"]},
            {"k": ["a", ["b"]]},
            "Constraint 'k' holds a list item in the child's list; list constraints may hold "
            "only plain values such as strings and numbers.",
        ),
        (
            subset,
            {"k": [{"a": 1}]},
            {"k": []},
            "Constraint 'k' holds a dict item in the parent's list; list constraints may hold "
            "only plain values such as strings and numbers.",
        ),
        (
            subset,
            {"k": ["a", 2]},
            {"k": ["z", 3, None, 1.5, "b"]},
            "Constraint 'k' escalation: [1.5, 3, 'b', 'z', None] not in parent [2, 'a'].",
        ),
    ],
)
def test_odd_child_values_are_refused_not_raised(
    validator: ResourceConstraintValidator,
    parent: dict[str, Any],
    child: dict[str, Any],
    message: str,
) -> None:
    error = validator(parent, child).error
    assert error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert error.message == message
    assert error.details["key"] == "k"


def test_composite_returns_the_first_failure_and_stops() -> None:
    calls: list[str] = []

    def recording(parent: dict[str, Any], child: dict[str, Any]) -> Result[None]:
        calls.append("called")
        return Result.ok(None)

    inner = composite_validator(string_eq)
    validator = composite_validator(recording, inner, lte, recording)
    parent, child = {"t": "x", "n": 1}, {"t": "y", "n": 2}

    result = validator(parent, child)

    assert result.error.message == "Constraint 't' mismatch: parent='x', child='y'."
    assert calls == ["called"]
    # The very result of the failing member comes back, not a copy.
    sentinel: Result[None] = Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "no")
    assert composite_validator(lambda p, c: sentinel)(parent, child) is sentinel


def _reference_strict_equal(a: Any, b: Any) -> bool:
    """Type-strict structural equality written plainly, recursion and all."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_reference_strict_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(_reference_strict_equal, a, b))
    return bool(a == b)


# Pairs that are often alike: a value and a lightly changed copy of it.
def _retyped(value: Any) -> Any:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return float(value)
    if isinstance(value, dict):
        return {key: _retyped(member) for key, member in value.items()}
    if isinstance(value, list):
        return [_retyped(member) for member in reversed(value)]
    return value


@given(a=json_values, b=json_values, retype=st.booleans())
def test_strict_equality_agrees_with_the_recursive_rule(a: Any, b: Any, retype: bool) -> None:
    for left, right in ((a, b), (a, a), (a, _retyped(a) if retype else b)):
        expected = _reference_strict_equal(left, right)
        assert _strict_equal(left, right) is expected
        verdict = identity({"k": left}, {"k": right})
        assert verdict.is_ok is expected


@pytest.mark.parametrize("depth", [600, 100_000])
def test_identity_walks_any_nesting_depth(depth: int) -> None:
    assert identity({"k": nested(depth)}, {"k": nested(depth)}).is_ok
    changed = identity({"k": nested(depth)}, {"k": nested(depth, leaf="y")}).error
    assert changed.message == "Constraint 'k' mismatch."
    assert identity({"k": nested_list(depth)}, {"k": nested_list(depth)}).is_ok


@given(
    validator=st.sampled_from([string_eq, subset, lte, identity]),
    parent=st.dictionaries(st.sampled_from("abc"), any_values, max_size=3),
    child=st.dictionaries(st.sampled_from("abc"), any_values, max_size=3),
)
def test_any_constraints_are_answered_with_a_result(
    validator: ResourceConstraintValidator, parent: dict[str, Any], child: dict[str, Any]
) -> None:
    result = validator(parent, child)
    assert result.is_ok or result.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
