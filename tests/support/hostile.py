"""Hostile inputs shared by the property tests: JSON of any shape, values JSON cannot carry, and
structures nested far beyond any sane depth."""

from __future__ import annotations

from typing import Any

from hypothesis import strategies as st

# Text that UTF-8 cannot encode: lone surrogates, mixed with ordinary characters.
unencodable_text = st.text(
    st.characters(categories=["Cs"]) | st.characters(max_codepoint=0x2FF), min_size=1
).filter(lambda text: not text.isascii())

json_scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**63 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=8)
)

json_values: st.SearchStrategy[Any] = st.recursive(
    json_scalars,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=12,
)
"""Any JSON value, small."""

# What JSON cannot carry or a portable token should not: sets, bytes, objects, non-finite numbers,
# numbers beyond 64 bits and object keys that are not text.
non_json_values = (
    st.sets(st.integers(), max_size=2)
    | st.binary(max_size=4)
    | st.builds(object)
    | st.sampled_from([float("nan"), float("inf"), float("-inf"), 2**64, -(2**70)])
    | st.dictionaries(
        st.integers() | st.tuples(st.integers()), json_scalars, min_size=1, max_size=2
    )
)

any_values = json_values | non_json_values


def nested(depth: int, leaf: Any = "x") -> dict[str, Any]:
    """A mapping nested ``depth`` levels deep, the innermost holding ``leaf``."""
    value: Any = leaf
    for _ in range(depth):
        value = {"k": value}
    return value


def nested_list(depth: int) -> list[Any]:
    """A list nested ``depth`` levels deep."""
    value: list[Any] = []
    for _ in range(depth - 1):
        value = [value]
    return value
