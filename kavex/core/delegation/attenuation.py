"""Each step of a delegation may only narrow what it hands on: the child scope against the
scope its delegating principal holds.
"""

from __future__ import annotations

from kavex.core.delegation.constraints import ResourceConstraintValidator
from kavex.core.scopes import scopes_not_within
from kavex.core.types.delegation import DelegationScope
from kavex.core.types.json_value import json_value_problem
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "validate_scope_attenuation",
]


def validate_scope_attenuation(
    parent_scope: DelegationScope,
    child_scope: DelegationScope,
    resource_constraint_validator: ResourceConstraintValidator | None = None,
) -> Result[None]:
    """Refuse a child scope that reaches further than its parent; fails closed on constraints."""
    parent_scopes = parent_scope.scopes
    denied = scopes_not_within(child_scope.scopes, parent_scopes)
    if denied:
        return Result.err_from_code(
            ErrorCode.SCOPE_ESCALATION_DENIED,
            f"Scope escalation denied: {denied} not in parent scopes {parent_scopes}.",
            {"denied_scopes": sorted(denied), "parent_scopes": sorted(parent_scopes)},
        )

    parent_budget = parent_scope.max_actions
    child_budget = child_scope.max_actions
    if parent_budget is not None:
        if child_budget is None:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget required: parent has budget of {parent_budget} "
                "but child has no limit.",
            )
        if child_budget > parent_budget:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget escalation: child {child_budget} > parent {parent_budget}.",
            )

    # Records refuse such constraints when built; this guards scopes built around validation,
    # so that no validator walks a structure deep enough to exhaust the stack.
    for side, scope in (("parent", parent_scope), ("child", child_scope)):
        problem = json_value_problem(scope.resource_constraints)
        if problem is not None:
            return Result.err_from_code(
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
                f"The {side}'s resource_constraints {problem}; constraints must be plain JSON "
                "values.",
            )

    if parent_scope.resource_constraints:
        if resource_constraint_validator is None:
            return Result.err_from_code(
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
                "Parent has resource_constraints but no validator registered on IAMGateway. "
                "Register a resource_constraint_validator (e.g., identity_constraint_validator "
                "for strict pass-through) to enforce constraint attenuation.",
            )
        verdict = resource_constraint_validator(
            parent_scope.resource_constraints, child_scope.resource_constraints
        )
        if verdict.is_err:
            return verdict
    return Result.ok(None)
