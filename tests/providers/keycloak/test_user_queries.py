"""The realm's search a search text is narrowed by: every piece it sends is a part of the
lower-cased text made of characters the realm's search reads as themselves, sent as an infix,
so every user the search's own match keeps is among the realm's answer; for any text."""

from __future__ import annotations

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.providers.keycloak.user_queries import search_query


@pytest.mark.parametrize(
    ("text", "sent"),
    [
        ("Alice", "*alice*"),
        ("  alice   smith ", "*alice* *smith*"),
        ('"bob"', "*bob*"),
        ("id:1234", "*id* *1234*"),
        ("a*b%c", "*a* *b* *c*"),
        ("Zoë Ünal", "*zo* *nal*"),
        ("KELVIN", "*kelvin*"),  # the Kelvin sign lowers to an ASCII k
    ],
)
def test_the_pieces_sent_for_a_text(text: str, sent: str) -> None:
    assert search_query(text) == {"search": sent}


@pytest.mark.parametrize("text", ["", "   ", "ÜÖ", "%%", "**"])
def test_a_text_of_no_piece_sends_no_search(text: str) -> None:
    assert search_query(text) == {}


@given(st.text(max_size=40))
def test_every_piece_is_a_part_of_the_text_the_realm_reads_literally(text: str) -> None:
    sent = search_query(text).get("search", "")
    for word in sent.split(" ") if sent else []:
        assert word.startswith("*") and word.endswith("*") and len(word) > 2
        piece = word[1:-1]
        assert re.fullmatch(r"[a-z0-9.@_+'-]+", piece)
        assert piece in text.lower()
