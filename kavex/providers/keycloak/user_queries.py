"""The realm's own user searches, which narrow what a listing or search reads before Kavex
selects from it: the organisation attribute's query for a named organisation, else Keycloak's
search for the pieces of a search text.

What the realm answers only narrows the candidates; the one match that counts
(``kavex.core.listing.search_matcher``) is judged here. Keycloak's ``search`` keeps a user when
each blank-separated word of it is found, in any case, in her username, e-mail or first or last
name, and reads "*" as a wildcard, a word in double quotes as an exact value and "id:" as an id.
So each piece sent is a part of the lower-cased text (as the match lowers it) that every user
the match keeps holds in one of those fields, sent as an infix ("*piece*"): the text is cut at
every character but ASCII letters, digits and ``.@-_+'``. Characters beyond ASCII are cut out
because the realm's database may fold their case and forms otherwise than Python does.
"""

from __future__ import annotations

import re

from kavex.providers.keycloak.config import KeycloakConfig

__all__ = ["organization_query", "search_query"]

# The user attribute that names a user's organisation.
_ORGANIZATION_ATTRIBUTE = "organization_id"

_PIECE = re.compile(r"[a-z0-9.@_+'-]+")


def organization_query(organization_id: str | None, config: KeycloakConfig) -> dict[str, str]:
    """The realm's search for the users whose attribute names ``organization_id``: none for
    the default organisation, whose users may carry no attribute, nor for an id the search's
    "key:value" form cannot hold (blanks, colons)."""
    if (
        organization_id is None
        or organization_id == config.default_organization_id
        or any(char.isspace() or char == ":" for char in organization_id)
    ):
        return {}
    return {"q": f"{_ORGANIZATION_ATTRIBUTE}:{organization_id}"}


def search_query(text: str) -> dict[str, str]:
    """The realm's search that finds at least every user a search for ``text`` keeps: none
    when the text has no piece to look for (every user is then a candidate)."""
    pieces = _PIECE.findall(text.lower())
    return {"search": " ".join(f"*{piece}*" for piece in pieces)} if pieces else {}
