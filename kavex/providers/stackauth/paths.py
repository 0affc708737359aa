"""Endpoint paths of the Stack Auth interface, with identifiers put in as single path segments
that can only name the record asked for."""

from __future__ import annotations

from urllib.parse import quote

from kavex.core.caller_text import shown_text
from kavex.core.email_address import ascii_lower

__all__ = ["UnsendableRequest", "build_path", "check_identifier", "path_segment"]

# Identifiers the interface reads as something else than a record's id: "me" is the record of
# whoever sends the request (with the server key, Kavex's own), never the user asked for.
_MEANS_ANOTHER = frozenset({"me"})
# A dot segment names the collection or its parent, and percent-encoding does not hide it: a
# WHATWG URL parser (Node's, under the service) reads "%2E%2E" as "..".
_DOT_SEGMENTS = frozenset({".", ".."})


class UnsendableRequest(Exception):
    """A request that cannot be built: an empty identifier, one the interface gives another
    meaning, or a value that cannot be encoded."""


def check_identifier(value: object) -> None:
    """``UnsendableRequest`` unless ``value`` can only be the id of the record asked for."""
    if not isinstance(value, str) or not value:
        raise UnsendableRequest("an identifier is empty")
    if ascii_lower(value) in _MEANS_ANOTHER:
        raise UnsendableRequest(
            f'the identifier "{shown_text(value)}" names the caller\'s own record'
        )


def path_segment(value: str) -> str:
    """``value`` percent-encoded as exactly one path segment.

    No "/", "?" or "#" in it can add a segment or start a query, and a dot segment, which
    would climb out of its collection once the URL is normalised, is never sent.
    """
    check_identifier(value)
    if value in _DOT_SEGMENTS:
        raise UnsendableRequest(
            f'the identifier "{shown_text(value)}" is a dot segment, naming no record'
        )
    try:
        return quote(value, safe="")
    except UnicodeEncodeError as exc:
        raise UnsendableRequest("an identifier in the path is not valid Unicode text") from exc


def build_path(template: str, *identifiers: str) -> str:
    """``template`` with each "{}" replaced, in order, by one encoded identifier."""
    return template.format(*(path_segment(identifier) for identifier in identifiers))
