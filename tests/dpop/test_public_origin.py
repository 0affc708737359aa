"""The public-origin setting: what is an origin, and the URL a proof names at it."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.exceptions import ConfigurationError
from kavex.dpop.public_origin import parse_public_origin, url_at_origin

SETTING = "KAVEX['DPOP_PUBLIC_ORIGIN']"


@pytest.mark.parametrize(
    ("value", "origin"),
    [
        ("https://api.example.com", "https://api.example.com"),
        ("https://api.example.com/", "https://api.example.com"),
        ("http://127.0.0.1:8000", "http://127.0.0.1:8000"),
        ("https://[::1]:8443", "https://[::1]:8443"),
        ("https://API.Example.com", "https://API.Example.com"),  # as the client writes it
    ],
)
def test_an_origin_is_taken_as_written(value: str, origin: str) -> None:
    assert parse_public_origin(value, SETTING) == origin


@pytest.mark.parametrize(
    ("value", "why"),
    [
        ("api.example.com", "scheme must be http or https"),
        ("ftp://api.example.com", "scheme must be http or https"),
        ("https://", "names no host"),
        ("https://user:secret@api.example.com", "user information"),
        ("https://api.example.com/v1", "path, query or fragment"),
        ("https://api.example.com?x=1", "path, query or fragment"),
        ("https://api.example.com#top", "path, query or fragment"),
        ("https://api.example.com:0", "from 1 to 65535"),
        ("https://api.example.com:70000", "not a URL"),
        ("https://api.example.com:https", "not a URL"),
        ("https://api .example.com", "spaces, control or non-ASCII"),
        ("https://bücher.example", "spaces, control or non-ASCII"),
        (8443, "got int"),
    ],
)
def test_anything_else_is_refused_naming_the_setting(value: object, why: str) -> None:
    with pytest.raises(ConfigurationError) as raised:
        parse_public_origin(value, SETTING)
    assert raised.value.message.startswith(f"{SETTING} must be the public origin")
    assert why in raised.value.message
    assert "secret" not in raised.value.message


@pytest.mark.parametrize(
    ("origin", "url", "named"),
    [
        (None, "http://10.0.0.5:8000/me?page=2", "http://10.0.0.5:8000/me?page=2"),
        (
            "https://api.example.com",
            "http://10.0.0.5:8000/me?page=2",
            "https://api.example.com/me?page=2",
        ),
        ("https://api.example.com", "/me/", "https://api.example.com/me/"),
        ("https://api.example.com", "http://10.0.0.5", "https://api.example.com/"),
    ],
)
def test_the_url_a_proof_names(origin: str | None, url: str, named: str) -> None:
    assert url_at_origin(origin, url) == named


@given(st.text(max_size=60))
def test_any_text_is_an_origin_or_a_configuration_error(value: str) -> None:
    try:
        origin = parse_public_origin(value, SETTING)
    except ConfigurationError:
        return
    assert url_at_origin(origin, "/x?y=1") == f"{origin}/x?y=1"
