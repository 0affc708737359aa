"""The realm's search a search text is narrowed by: every piece it sends is a part of the
lower-cased text made of characters the realm's search and its database read as the match
does (letters of any script with or without a case, lowered, digits, signs), sent as an infix, so every user the search's own match keeps is among the realm's
answer; a text of many words sends its longest few, each cut short; for any text."""

from __future__ import annotations

import unicodedata

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.providers.keycloak.user_queries import search_query


@pytest.mark.parametrize(
    ("text", "sent"),
    [
        ("Alice", "*alice*"),
        ("  alice   smith ", "*alice* *smith*"),
        ('"bob"', '*"bob"*'),
        ("id:1234", "*id:1234*"),
        ("a*b%c_d\\e", "*a* *b%c_d\\e*"),
        ("Zoë Ünal", "*zoë* *ünal*"),
        ("Иван ПЕТРОВ", "*иван* *петров*"),
        ("ΣΟΦΊΑ", "*σοφία*"),
        ("ΟΔΟΣ", "*οδος*"),  # a capital sigma that ends a word lowers to the final form
        ("É", "*é*"),
        ("Cafe\u0301", "*cafe*"),  # a combining accent is cut off
        ("\uff21\uff22", "*\uff41\uff42*"),
        ("李 小龙", "*李* *小龙*"),
        ("r&d, o'neil+tag@x.test", "*r&d,* *o'neil+tag@x.test*"),
        ("İstanbul", "*i* *stanbul*"),  # the dotted capital lowers to i and a combining dot
        ("KELVIN", "*kelvin*"),  # the Kelvin sign lowers to an ASCII k
        ("ab\x00cd\tef", "*ab* *cd* *ef*"),
        ("ab ab AB", "*ab*"),
        ("a bb ccc dddd eeeee ffffff g", "*bb* *ccc* *dddd* *eeeee* *ffffff*"),
        ("x" * 300, "*" + "x" * 100 + "*"),
    ],
)
def test_the_pieces_sent_for_a_text(text: str, sent: str) -> None:
    assert search_query(text) == {"search": sent}


@pytest.mark.parametrize("text", ["", "   ", "**", "\ud800", "\u00a0", "\u0301", "\u200b"])
def test_a_text_of_no_piece_sends_no_search(text: str) -> None:
    assert search_query(text) == {}


@given(st.text(max_size=40))
def test_every_piece_is_a_part_of_the_text_the_realm_reads_literally(text: str) -> None:
    sent = search_query(text).get("search", "")
    words = sent.split(" ") if sent else []
    assert len(words) <= 5
    for word in words:
        assert word.startswith("*") and word.endswith("*") and 2 < len(word) <= 102
        piece = word[1:-1]
        assert "*" not in piece and not any(char.isspace() for char in piece)
        assert all(unicodedata.category(char)[0] not in "CMZ" for char in piece)
        assert piece in text.lower()
