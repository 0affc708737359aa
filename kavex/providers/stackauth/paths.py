"""Endpoint paths of the Stack Auth interface, with identifiers put in as single path segments
that can only name the record asked for."""

from __future__ import annotations

from urllib.parse import quote

from kavex.core.email_address import ascii_lower

__all__ = ["UnsendableRequest", "build_path", "check_identifier", "path_segment"]

# Identifiers the interface reads as something else than a record's id: "me" is the record of
# whoever sends the request (with the server key, Kavex's own), never the user asked for.
_MEANS_ANOTHER = frozenset({"me"})


class UnsendableRequest(Exception):
    """A request that cannot be built: an empty identifier, one the interface gives another
    meaning, or a value that cannot be encoded."""


def check_identifier(value: object) -> None:
    """``UnsendableRequest`` unless ``value`` can only be the id of the record asked for."""
    if not isinstance(value, str) or not value:
        raise UnsendableRequest("an identifier is empty")
    if ascii_lower(value) in _MEANS_ANOTHER:
        raise UnsendableRequest(f'the identifier "{value}" names the caller\'s own record')


def path_segment(value: str) -> str:
    """``value`` percent-encoded as exactly one path segment.

    No "/", "?" or "#" in it can add a segment or start a query, and an identifier made of dots
    alone cannot climb out of its collection once the URL is normalised.
    """
    check_identifier(value)
    try:
        segment = quote(value, safe="")
    except UnicodeEncodeError as exc:
        raise UnsendableRequest("an identifier in the path is not valid Unicode text") from exc
    if segment.strip(".") == "":
        segment = "%2E" * len(segment)
    return segment


def build_path(template: str, *identifiers: str) -> str:
    """``template`` with each "{}" replaced, in order, by one encoded identifier."""
    return template.format(*(path_segment(identifier) for identifier in identifiers))
