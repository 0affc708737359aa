"""Reading credentials out of request headers: hand-made cases and any text at all."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kavex.fastapi as kf
from kavex.core.authorization_header import REPEATED_HEADER_ERROR
from kavex.core.exceptions import AuthenticationError
from kavex.fastapi import set_iam_gateway
from kavex.fastapi._api_keys import _extract_api_key_from_header
from kavex.fastapi._users import _extract_token_from_header
from kavex.fastapi.session_check import _extract_dpop_token_from_header, _is_dpop_scheme
from tests.fastapi.helpers import ORG, Stack, run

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


# A direct caller's credential of another type than text: no credential, refused as a missing
# one (None from the optional dependencies), never a host exception.
_DIRECT_CALLS: dict[str, tuple[Callable[..., Awaitable[Any]], bool]] = {
    "get_current_user": (kf.get_current_user, False),
    "get_current_user_optional": (kf.get_current_user_optional, True),
    "require_permission": (kf.require_permission("docs:read"), False),
    "require_role": (kf.require_role("editor"), False),
    "get_current_agent": (kf.get_current_agent, False),
    "get_delegation_token": (kf.get_delegation_token, False),
    "require_agent_scope": (kf.require_agent_scope("docs:read"), False),
    "get_api_key_identity": (kf.get_api_key_identity, False),
    "get_api_key_identity_optional": (kf.get_api_key_identity_optional, True),
    "require_api_key_scope": (kf.require_api_key_scope("docs:read"), False),
}


@pytest.mark.parametrize("credential", [b"Bearer abc", 7, ["Bearer abc"]], ids=repr)
@pytest.mark.parametrize("name", sorted(_DIRECT_CALLS))
def test_a_direct_callers_credential_that_is_no_text_is_none(
    stack: Stack, name: str, credential: object
) -> None:
    dependency, optional = _DIRECT_CALLS[name]
    set_iam_gateway(stack.gateway(), ORG)
    if optional:
        assert run(dependency(credential)) is None
        return
    with pytest.raises(AuthenticationError) as refused:
        run(dependency(credential))
    assert refused.value.error_code != REPEATED_HEADER_ERROR
