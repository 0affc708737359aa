"""Domain names in their IDNA ASCII form, on hand-made and generated text."""

from __future__ import annotations

import idna
import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.providers.native.domain_names import ascii_domain, ascii_lower
from tests.support.hostile import unencodable_text


@pytest.mark.parametrize(
    ("text", "encoded"),
    [
        ("example.com", "example.com"),
        ("EXAMPLE.Com", "example.com"),
        ("b\u00fccher.example", "xn--bcher-kva.example"),
        ("XN--BCHER-KVA.example", "xn--bcher-kva.example"),
        ("xn--bcher-kva.example", "xn--bcher-kva.example"),
        ("stra\u00dfe.example", "xn--strae-oqa.example"),
        ("localhost", "localhost"),
        # Characters that only fold or normalise to letters are no letters.
        ("\u212aelvin.example", None),
        ("\uff45xample.com", None),
        ("exa\u0301mple.com", None),
        ("B\u00dcCHER.example", None),
        ("\u0130stanbul.example", None),
        # No domain name at all.
        ("", None),
        ("a..b", None),
        ("-a.example", None),
        ("exa_mple.com", None),
        ("ex ample.com", None),
        ("a@b.example", None),
        ("xn--zz.example", None),
        ("a" * 64 + ".example", None),
        ("a." * 127 + "a", None),
        ("\ud800.example", None),
        (None, None),
    ],
)
def test_ascii_domain(text: str | None, encoded: str | None) -> None:
    assert ascii_domain(text) == encoded


_LABEL_CHARACTERS = st.sampled_from(
    "abcXYZ09-._\u00fc\u00dc\u00df\u212a\uff45\u0301\u0130\u0131\u03c3\u03c2\u00e9 @"
)


@given(text=st.text(_LABEL_CHARACTERS, max_size=40) | unencodable_text | st.text(max_size=40))
def test_an_encoded_name_reads_back_as_the_text_given(text: str) -> None:
    encoded = ascii_domain(text)
    if encoded is None:
        return
    # No folding but ASCII case: decoding gives the name given back, so two different names
    # never share one encoded form, and the encoded form is its own encoding.
    assert encoded.isascii() and encoded == encoded.lower()
    assert idna.decode(encoded) == idna.decode(ascii_lower(text))
    assert ascii_domain(encoded) == encoded
