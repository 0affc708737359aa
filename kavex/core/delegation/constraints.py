"""Validators that keep a child delegation from widening its parent's resource constraints.

What counts as wider is product policy, so the application picks a validator; these are the
ready-made ones. A refused child is a failed ``Result``, never an exception, and a parent
constraint that the child drops is always a violation: dropping a limit widens it.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "ResourceConstraintValidator",
    "composite_validator",
    "identity_constraint_validator",
    "numeric_lte_validator",
    "set_subset_validator",
    "string_equality_validator",
]

ResourceConstraintValidator = Callable[[dict[str, Any], dict[str, Any]], Result[None]]
"""Compares the parent's constraints (first) with the child's (second)."""

# Judges one constraint the parent and the child both hold: a refusal, or None to accept.
_EntryCheck = Callable[[str, Any, Any], "Result[None] | None"]


def _violation(message: str, **details: Any) -> Result[None]:
    return Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, message, details)


def _check_entries(
    parent_constraints: dict[str, Any],
    child_constraints: dict[str, Any],
    applies: Callable[[Any], bool],
    check: _EntryCheck,
) -> Result[None]:
    """Run ``check`` on each parent entry of the validator's kind; the first refusal wins."""
    for key, parent_value in parent_constraints.items():
        if not applies(parent_value):
            continue
        if key not in child_constraints:
            return _violation(
                f"Child must include parent constraint key '{key}'.",
                key=key,
                parent_value=parent_value,
            )
        refusal = check(key, parent_value, child_constraints[key])
        if refusal is not None:
            return refusal
    return Result.ok(None)


def _is_number(value: Any) -> bool:
    # A boolean is an integer here: true counts as 1, false as 0.
    return isinstance(value, (int, float))


def _check_string(key: str, parent_value: Any, child_value: Any) -> Result[None] | None:
    if child_value == parent_value:
        return None
    return _violation(
        f"Constraint '{key}' mismatch: parent='{parent_value}', child='{child_value}'.",
        key=key,
        parent_value=parent_value,
        child_value=child_value,
    )


def _unhashable_type(items: list[Any]) -> str | None:
    """The type name of the first item that cannot be a set member, or None."""
    for item in items:
        try:
            hash(item)
        except TypeError:
            return type(item).__name__
    return None


def _display_order(value: Any) -> tuple[int, Any, str]:
    """A total order for the message lists: numbers by value, then strings, then the rest."""
    if _is_number(value) and value == value:  # NaN never equals itself; it sorts with the rest
        return (0, value, "")
    if isinstance(value, str):
        return (1, 0, value)
    return (2, 0, f"{type(value).__name__}:{value!r}")


def _check_subset(key: str, parent_value: Any, child_value: Any) -> Result[None] | None:
    if not isinstance(child_value, list):
        return _violation(
            f"Constraint '{key}' must be a list in child, got {type(child_value).__name__}.",
            key=key,
        )
    for side, items in (("parent", parent_value), ("child", child_value)):
        bad_type = _unhashable_type(items)
        if bad_type is not None:
            return _violation(
                f"Constraint '{key}' holds a {bad_type} item in the {side}'s list; list "
                "constraints may hold only plain values such as strings and numbers.",
                key=key,
            )
    parent_members = set(parent_value)
    escalated = sorted(set(child_value) - parent_members, key=_display_order)
    if not escalated:
        return None
    parent_sorted = sorted(parent_members, key=_display_order)
    return _violation(
        f"Constraint '{key}' escalation: {escalated} not in parent {parent_sorted}.",
        key=key,
        escalated_values=escalated,
    )


def _check_not_above(key: str, parent_value: Any, child_value: Any) -> Result[None] | None:
    # NaN bounds nothing (every comparison with it is false), so such a parent admits no child.
    if parent_value != parent_value:
        return _violation(
            f"Constraint '{key}' has no usable limit in parent, got {parent_value}.", key=key
        )
    if not _is_number(child_value):
        return _violation(
            f"Constraint '{key}' must be numeric in child, got {type(child_value).__name__}.",
            key=key,
        )
    # NaN compares false against everything and infinity against nothing, so neither bounds.
    if isinstance(child_value, float) and not math.isfinite(child_value):
        return _violation(
            f"Constraint '{key}' must be a finite number in child, got {child_value}.",
            key=key,
        )
    if child_value > parent_value:
        return _violation(
            f"Constraint '{key}' escalation: child {child_value} > parent {parent_value}.",
            key=key,
            parent_value=parent_value,
            child_value=child_value,
        )
    return None


def string_equality_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Each string-valued parent constraint must appear unchanged in the child."""
    return _check_entries(
        parent_constraints,
        child_constraints,
        lambda value: isinstance(value, str),
        _check_string,
    )


def set_subset_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Each list-valued parent constraint must appear in the child as a list of its values."""
    return _check_entries(
        parent_constraints,
        child_constraints,
        lambda value: isinstance(value, list),
        _check_subset,
    )


def numeric_lte_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Each numeric parent constraint must appear in the child as a number no greater."""
    return _check_entries(parent_constraints, child_constraints, _is_number, _check_not_above)


def _strict_equal(a: Any, b: Any) -> bool:
    """Structural equality that also demands equal types: 1, 1.0 and True all differ.

    Walked with a work list rather than recursion, so no nesting depth exhausts the stack;
    pairs are compared in the values' own order.
    """
    pending: list[tuple[Any, Any]] = [(a, b)]
    while pending:
        left, right = pending.pop()
        if type(left) is not type(right):
            return False
        if isinstance(left, dict):
            if left.keys() != right.keys():
                return False
            pending.extend((left[key], right[key]) for key in reversed(list(left)))
        elif isinstance(left, list):
            if len(left) != len(right):
                return False
            pending.extend(zip(reversed(left), reversed(right), strict=True))
        elif not bool(left == right):
            return False
    return True


def identity_constraint_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """The child must hold exactly the parent's constraints: nothing dropped, changed or added.

    For a minting service that forwards constraints without owning their meaning.
    """
    missing = sorted(k for k in parent_constraints if k not in child_constraints)
    extra = sorted(k for k in child_constraints if k not in parent_constraints)
    changed = sorted(
        k
        for k in parent_constraints
        if k in child_constraints and not _strict_equal(parent_constraints[k], child_constraints[k])
    )
    # The message names keys only, never a value.
    if missing:
        message = f"Child must include parent constraint key '{missing[0]}'."
    elif changed:
        message = f"Constraint '{changed[0]}' mismatch."
    elif extra:
        message = f"Child has extra constraint key '{extra[0]}' not in parent."
    else:
        # Same keys, strictly equal values: the same constraints, even if one is a dict subtype.
        return Result.ok(None)
    return _violation(message, missing_keys=missing, extra_keys=extra, changed_keys=changed)


def composite_validator(*validators: ResourceConstraintValidator) -> ResourceConstraintValidator:
    """A validator that runs ``validators`` in order and answers with the first failure."""
    members = tuple(validators)

    def validate(
        parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
    ) -> Result[None]:
        for member in members:
            result = member(parent_constraints, child_constraints)
            if result.is_err:
                return result
        return Result.ok(None)

    return validate
