"""Every challenge the edges write parses under the standard library's reader of
authentication headers, its parameters as they were given (RFC 9110 quoted-strings)."""

from __future__ import annotations

from urllib.request import parse_http_list, parse_keqv_list

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.challenges import (
    ApiKeyAuthenticationError,
    DPoPAuthenticationError,
    challenge,
    challenge_headers,
)
from kavex.core.exceptions import AuthenticationError
from tests.support.dpop import PROPERTIES


def parsed(header: str) -> tuple[str, dict[str, str]]:
    scheme, _, parameters = header.partition(" ")
    return scheme, parse_keqv_list(parse_http_list(parameters)) if parameters else {}


REFUSALS = {
    "bearer": (AuthenticationError("no"), "Bearer", None),
    "api key": (ApiKeyAuthenticationError(), "APIKey", None),
    "use nonce": (
        DPoPAuthenticationError("n", "use_dpop_nonce", nonce="abc"),
        "DPoP",
        "use_dpop_nonce",
    ),
    "bad proof": (DPoPAuthenticationError("p"), "DPoP", "invalid_dpop_proof"),
    "bad token": (DPoPAuthenticationError("t", "invalid_token"), "DPoP", "invalid_token"),
}
REALMS = [None, "api", 'the "quoted" realm', "back\\slash", "tab\there"]


@pytest.mark.parametrize("realm", REALMS)
@pytest.mark.parametrize("refusal, scheme, error", REFUSALS.values(), ids=list(REFUSALS))
def test_every_refusals_challenge_parses_as_written(refusal, scheme, error, realm):
    headers = challenge_headers(refusal, realm=realm)
    found_scheme, parameters = parsed(headers["WWW-Authenticate"])
    expected = {name: value for name, value in (("realm", realm), ("error", error)) if value}
    assert (found_scheme, parameters) == (scheme, expected)


@pytest.mark.parametrize("value", ["line\nbreak", "nul\x00", "del\x7f"])
def test_a_parameter_with_control_characters_is_refused(value):
    with pytest.raises(ValueError, match="control characters"):
        challenge("Bearer", value)


@PROPERTIES
@given(st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E), min_size=1))
def test_any_printable_realm_comes_back_as_given(realm):
    assert parsed(challenge("DPoP", realm, "invalid_token")) == (
        "DPoP",
        {"realm": realm, "error": "invalid_token"},
    )
