"""Endpoint paths of the Stack Auth interface, with identifiers put in as single path segments."""

from __future__ import annotations

from urllib.parse import quote

__all__ = ["UnsendableRequest", "build_path", "path_segment"]


class UnsendableRequest(Exception):
    """A request that cannot be built: an empty identifier, or a value that cannot be encoded."""


def path_segment(value: str) -> str:
    """``value`` percent-encoded as exactly one path segment.

    No "/", "?" or "#" in it can add a segment or start a query, and an identifier made of dots
    alone cannot climb out of its collection once the URL is normalised.
    """
    if not isinstance(value, str) or not value:
        raise UnsendableRequest("an identifier in the path is empty")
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
