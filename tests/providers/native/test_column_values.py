"""Text the store can hold, and JSON text columns read back whatever a row holds."""

from __future__ import annotations

import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.providers.native.column_values import (
    decode_json,
    is_mapping,
    is_storable,
    is_string_list,
)


@pytest.mark.parametrize(
    ("text", "storable"),
    [("plain", True), ("", True), ("é ✓", True), ("a\x00b", False), ("\ud800", False), (7, False)],
)
def test_storable_text(text: Any, storable: bool) -> None:
    assert is_storable(text) is storable


@pytest.mark.parametrize(
    ("text", "fits", "expected"),
    [
        (None, is_string_list, None),
        ("", is_string_list, None),
        ('["a", "b"]', is_string_list, ["a", "b"]),
        ("[]", is_string_list, []),
        ('["a", 1]', is_string_list, None),
        ("null", is_string_list, None),
        ("{not json", is_mapping, None),
        ('{"k": 1}', is_mapping, {"k": 1}),
        ('["k"]', is_mapping, None),
        ("[" * 100_000, is_string_list, None),  # too deep for the parser
    ],
)
def test_a_json_column_reads_as_its_value_or_as_missing(
    text: str | None, fits: Any, expected: Any
) -> None:
    assert decode_json(text, fits) == expected


@settings(derandomize=True, max_examples=60, deadline=None)
@given(
    text=st.one_of(
        st.text(max_size=30),
        st.recursive(
            st.none() | st.booleans() | st.integers() | st.text(max_size=5),
            lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner),
            max_leaves=8,
        ).map(json.dumps),
    )
)
def test_any_column_text_reads_without_raising(text: str) -> None:
    for fits in (is_string_list, is_mapping):
        value = decode_json(text, fits)
        assert value is None or fits(value)
    surrogate = any("\ud800" <= character <= "\udfff" for character in text)
    assert is_storable(text) is ("\x00" not in text and not surrogate)
