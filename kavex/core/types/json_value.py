"""Whether a value can travel inside a signed token as plain, portable JSON.

Values that end up in token claims (resource constraints, profile claims, extra claims) come from
callers and from other tokens. The check walks the value without recursion, so a structure nested
thousands of levels deep is refused here instead of exhausting the stack later in a validator or
the JSON encoder.
"""

from __future__ import annotations

import math
from typing import Any

__all__ = ["MAX_JSON_DEPTH", "json_value_problem"]

MAX_JSON_DEPTH = 32
"""How many levels of objects and arrays a value may nest; the outermost one is level 1."""

# Whole numbers beyond 64 bits are not portable JSON, and very long ones cannot be written at all.
_MAX_INTEGER_BITS = 64


def json_value_problem(value: Any, max_depth: int = MAX_JSON_DEPTH) -> str | None:
    """What keeps ``value`` from being portable JSON, as a phrase without any value in it;
    None when it is fine. Objects need text keys; tuples count as arrays."""
    pending: list[tuple[Any, int]] = [(value, 1)]
    while pending:
        item, depth = pending.pop()
        if isinstance(item, (dict, list, tuple)):
            if depth > max_depth:
                return f"nests deeper than {max_depth} levels"
            if isinstance(item, dict):
                if not all(isinstance(key, str) for key in item):
                    return "has an object key that is not text"
                members: Any = item.values()
            else:
                members = item
            pending.extend((member, depth + 1) for member in members)
        elif isinstance(item, float):
            if not math.isfinite(item):
                return "holds a number that is not finite"
        elif isinstance(item, int):  # booleans included
            if item.bit_length() > _MAX_INTEGER_BITS:
                return f"holds a whole number beyond {_MAX_INTEGER_BITS} bits"
        elif item is not None and not isinstance(item, str):
            return f"holds a value of type {type(item).__name__}, which JSON cannot carry"
    return None
