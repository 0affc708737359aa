"""The ``Authorization`` value as both web integrations read it."""

from __future__ import annotations

import pytest

from kavex.core.authorization_header import scheme_and_credentials


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("Bearer abc", ("bearer", "abc")),
        ("DPoP abc", ("dpop", "abc")),
        ("  Token\t AbC.d  ", ("token", "AbC.d")),
        ("Bearer\u2003abc", ("bearer", "abc")),  # any white space separates
        ("Bearer", None),
        ("Bearer a b", None),
        ("", None),
        (" \t ", None),
        (None, None),
        (b"Bearer abc", None),  # no text
        (7, None),
    ],
)
def test_a_value_of_two_parts_gives_its_scheme_and_credentials(
    value: object, expected: tuple[str, str] | None
) -> None:
    assert scheme_and_credentials(value) == expected
