"""Reading credentials out of request headers: hand-made cases and any text at all."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.fastapi._api_keys import _extract_api_key_from_header
from kavex.fastapi._users import _extract_token_from_header
from kavex.fastapi.session_check import _extract_dpop_token_from_header, _is_dpop_scheme

PROPERTY = settings(max_examples=200, derandomize=True, deadline=None)


@pytest.mark.parametrize(
    ("value", "token", "dpop"),
    [
        ("Bearer abc", "abc", False),
        ("bearer abc", "abc", False),
        ("BEARER abc", "abc", False),
        ("DPoP abc", "abc", True),
        ("dpop abc", "abc", True),
        ("DPOP abc", "abc", True),
        ("  Bearer   abc  ", "abc", False),
        ("Bearer\tabc", "abc", False),
        ("DPoP\t abc\n", "abc\n", True),  # only space and tab separate
        ("Bearer\u00a0abc", None, False),
        ("DPoP\u0085abc", None, False),
        ("Basic abc", None, False),
        ("Bearer", None, False),
        ("DPoP", None, False),
        ("Bearer a b", None, False),
        ("", None, False),
        ("   ", None, False),
        (None, None, False),
    ],
)
def test_authorization_values(value: str | None, token: str | None, dpop: bool) -> None:
    assert _extract_token_from_header(value) == token
    assert _extract_dpop_token_from_header(value) == token
    assert _is_dpop_scheme(value) is dpop


@PROPERTY
@given(st.one_of(st.none(), st.text(), st.text(alphabet=" \tBearDPoPbearer xyz")))
def test_any_authorization_value_gives_a_clean_token_or_none(value: str | None) -> None:
    token = _extract_token_from_header(value)
    if token is None:
        assert not _is_dpop_scheme(value)
        return
    assert value is not None
    scheme, found = (part for part in value.replace("\t", " ").split(" ") if part)
    assert found == token and scheme.lower() in {"bearer", "dpop"}
    assert _is_dpop_scheme(value) is (scheme.lower() == "dpop")


@PROPERTY
@given(st.text(min_size=1).filter(lambda t: " " not in t and "\t" not in t), st.text(" \t"))
def test_well_formed_values_give_their_token(token: str, padding: str) -> None:
    assert _extract_token_from_header(f"{padding}Bearer {padding}{token}{padding}") == token
    assert _is_dpop_scheme(f"dPoP {token}")


@pytest.mark.parametrize(
    ("value", "key"),
    [
        (None, None),
        ("", None),
        ("   ", None),
        ("\t\n", None),
        ("mk_abc", "mk_abc"),
        (" mk_abc ", " mk_abc "),  # kept as sent: the provider decides
    ],
)
def test_api_key_values(value: str | None, key: str | None) -> None:
    assert _extract_api_key_from_header(value) == key


@PROPERTY
@given(st.one_of(st.none(), st.text()))
def test_any_api_key_value_is_kept_or_refused_whole(value: str | None) -> None:
    key = _extract_api_key_from_header(value)
    assert key is None or key == value
    assert (key is None) == (value is None or not value.strip())
