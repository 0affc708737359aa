"""Identifiers as single path segments of Stack Auth endpoint paths."""

from __future__ import annotations

from urllib.parse import unquote

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.providers.stackauth.paths import UnsendableRequest, build_path, path_segment
from tests.support.hostile import unencodable_text


@pytest.mark.parametrize(
    ("identifier", "segment"),
    [
        ("u1", "u1"),
        ("a/b", "a%2Fb"),
        ("q?x=1#f", "q%3Fx%3D1%23f"),
        ("...", "..."),
        ("a..b", "a..b"),
        ("%2F", "%252F"),
    ],
)
def test_identifiers_are_encoded_as_one_segment(identifier: str, segment: str) -> None:
    assert path_segment(identifier) == segment


def test_a_path_template_takes_each_identifier_in_order() -> None:
    assert build_path("/api/v1/teams/{}/users", "t/1") == "/api/v1/teams/t%2F1/users"
    assert build_path("/api/v1/users") == "/api/v1/users"


@pytest.mark.parametrize("identifier", ["", None, 5])
def test_an_empty_or_non_text_identifier_is_refused(identifier: object) -> None:
    with pytest.raises(UnsendableRequest, match="empty"):
        path_segment(identifier)  # type: ignore[arg-type]


@pytest.mark.parametrize("identifier", ["me", "ME", "Me"])
def test_an_identifier_the_interface_reads_as_the_caller_is_refused(identifier: str) -> None:
    with pytest.raises(UnsendableRequest, match="caller's own record"):
        path_segment(identifier)
    assert path_segment("\u217fe") == "%E2%85%BFe"  # SMALL ROMAN NUMERAL ONE THOUSAND: no "m"


@pytest.mark.parametrize("identifier", [".", ".."])
def test_a_dot_segment_is_refused(identifier: str) -> None:
    with pytest.raises(UnsendableRequest, match="dot segment"):
        path_segment(identifier)


@given(unencodable_text.filter(lambda text: any("\ud800" <= c <= "\udfff" for c in text)))
def test_text_that_is_not_valid_unicode_is_refused(identifier: str) -> None:
    with pytest.raises(UnsendableRequest, match="not valid Unicode"):
        path_segment(identifier)


@given(
    st.text(st.characters(exclude_categories=["Cs"]), min_size=1).filter(
        lambda text: text.lower() != "me" and text not in {".", ".."}
    )
)
def test_any_identifier_stays_one_segment_and_reads_back(identifier: str) -> None:
    segment = path_segment(identifier)
    assert not {"/", "?", "#"} & set(segment)
    assert segment not in {".", ".."}
    assert unquote(segment) == identifier
