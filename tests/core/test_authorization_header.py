"""The credential headers as both web integrations read them."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.authorization_header import (
    REPEATED_HEADER_ERROR,
    one_header_value,
    scheme_and_credentials,
)
from kavex.core.exceptions import AuthenticationError

PROPERTY = settings(max_examples=200, derandomize=True, deadline=None)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("Bearer abc", ("bearer", "abc")),
        ("DPoP abc", ("dpop", "abc")),
        ("  Token\t AbC.d  ", ("token", "AbC.d")),
        ("Bearer\tabc", ("bearer", "abc")),
        # Only space and tab separate: other white space belongs to a part.
        ("Bearer\u00a0abc", None),  # no-break space
        ("Bearer\u0085abc", None),  # next line
        ("Bearer\u2003abc", None),  # em space
        ("Bearer\x0babc", None),
        ("Bearer\u00a0 abc", ("bearer\u00a0", "abc")),
        ("Bearer abc\n", ("bearer", "abc\n")),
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


@PROPERTY
@given(st.text(alphabet=st.characters(codec="latin-1")))
def test_any_value_splits_at_spaces_and_tabs_only(value: str) -> None:
    parts = value.replace("\t", " ").split(" ")
    words = [part for part in parts if part]
    found = scheme_and_credentials(value)
    if len(words) != 2:
        assert found is None
        return
    assert found == (words[0].lower(), words[1])


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ([], None),
        (["abc"], "abc"),
        ([""], ""),
        (["Bearer a b"], "Bearer a b"),  # one value, whatever it holds but a comma
        (["abc", "abc"], AuthenticationError),
        (["abc", "def"], AuthenticationError),
        (["", "abc"], AuthenticationError),
        (["abc,def"], AuthenticationError),  # two lines as a server joins them
        (["Bearer a, Bearer b"], AuthenticationError),
        (["abc,"], AuthenticationError),
    ],
)
def test_a_credential_header_carries_one_value(
    values: list[str], expected: str | type[AuthenticationError] | None
) -> None:
    if expected is AuthenticationError:
        with pytest.raises(AuthenticationError) as refused:
            one_header_value("X-API-Key", values)
        assert refused.value.error_code == REPEATED_HEADER_ERROR
        assert "X-API-Key header carries more than one value" in refused.value.message
        for value in values:  # a credential is never quoted back
            assert not value or value not in refused.value.message
        return
    assert one_header_value("X-API-Key", values) == expected
