"""Validators that keep a child delegation from widening its parent's resource constraints.

The published path of these names, which ``kavex.core`` re-exports; they are made in
``kavex.core.delegation.constraints``.
"""

from __future__ import annotations

from kavex.core.delegation import constraints as _home
from kavex.core.delegation.constraints import (
    ResourceConstraintValidator as ResourceConstraintValidator,
)
from kavex.core.delegation.constraints import _strict_equal as _strict_equal
from kavex.core.delegation.constraints import composite_validator as composite_validator
from kavex.core.delegation.constraints import (
    identity_constraint_validator as identity_constraint_validator,
)
from kavex.core.delegation.constraints import numeric_lte_validator as numeric_lte_validator
from kavex.core.delegation.constraints import set_subset_validator as set_subset_validator
from kavex.core.delegation.constraints import string_equality_validator as string_equality_validator

__all__ = _home.__all__
