"""The realm's own user searches, which narrow what a listing or search reads before Kavex
selects from it: the organisation attribute's query for a named organisation, else Keycloak's
search for the pieces of a search text.

What the realm answers only narrows the candidates; the one match that counts
(``kavex.core.listing.search_matcher``) is judged here. Keycloak's ``search`` keeps a user when
each blank-separated word of it is found, in any case, in her username, e-mail or first or last
name, and reads "*" as a wildcard, a word in double quotes as an exact value and "id:" as an id
(its other characters, "%", "_" and "\\" among them, as themselves). It lowers the word it is
sent and compares it with the username and e-mail, which it keeps lower-cased, and with the
names as its database lowers them: letters beyond ASCII by the rules of Unicode, as the match
lowers them, on a database that folds them (the realm's development database, PostgreSQL of a
UTF-8 locale; docs/keycloak.md names the one that does not). So each piece sent is a part of
the lower-cased text that every user the match keeps holds in one of those fields, sent as an
infix ("*piece*"): the text is cut at blanks, "*", control characters and characters that
combine with another (which a database may compose otherwise); a letter of any script, with a
case or without, a digit or a sign is kept. Any part of a piece narrows as soundly, so a text
of many words sends its longest few, each cut short: the realm fails a search of thousands.
"""

from __future__ import annotations

import unicodedata

from kavex.providers.keycloak.config import KeycloakConfig

__all__ = ["organization_query", "search_query"]

# The user attribute that names a user's organisation.
_ORGANIZATION_ATTRIBUTE = "organization_id"
# What the attribute query's "key:value" form cannot hold but blanks: a backslash escapes, a
# double quote opens the quoted form, whose text the realm reads unquoted.
_NOT_HELD = frozenset(':\\"')
# The most pieces one search sends, and the most characters of each.
_MOST_PIECES = 5
_MOST_PIECE_LENGTH = 100


def organization_query(organization_id: str | None, config: KeycloakConfig) -> dict[str, str]:
    """The realm's search for the users whose attribute names ``organization_id``: none for
    the default organisation, whose users may carry no attribute, nor for an id the search's
    "key:value" form cannot hold (blanks, colons, backslashes, double quotes: the realm reads a
    backslash as an escape, and fails a query that ends in one with a server error, and a
    value in double quotes as the text within them)."""
    if (
        organization_id is None
        or organization_id == config.default_organization_id
        or any(char.isspace() or char in _NOT_HELD for char in organization_id)
    ):
        return {}
    return {"q": f"{_ORGANIZATION_ATTRIBUTE}:{organization_id}"}


def search_query(text: str) -> dict[str, str]:
    """The realm's search that finds at least every user a search for ``text`` keeps: none
    when the text has no piece to look for (every user is then a candidate)."""
    lowered = "".join(char if _read_as_itself(char) else " " for char in text.lower())
    pieces = list(dict.fromkeys(piece[:_MOST_PIECE_LENGTH] for piece in lowered.split()))
    longest = sorted(pieces, key=len, reverse=True)[:_MOST_PIECES]
    sent = [piece for piece in pieces if piece in longest]
    return {"search": " ".join(f"*{piece}*" for piece in sent)} if sent else {}


def _read_as_itself(char: str) -> bool:
    """Whether the realm's search and its database read ``char`` (lower-cased) as the match
    does."""
    if char.isascii():
        return char.isprintable() and char not in " *"
    return unicodedata.category(char)[0] not in "CMZ"
