"""Text a client chose, made fit to keep: in a database row, a log line, an audit record.

A client picks organisation ids, resource ids, names, paths and user agents, and any of them
may hold what a store cannot take (PostgreSQL's text holds no NUL, UTF-8 no lone surrogate)
or a reader should not meet raw (a line break that starts a forged log line). Each such
character is kept in its escaped form, as ``repr`` writes it and the session warnings print
it (``\\x00``, ``\\n``, ``\\ud800``), so the record is kept and still says what was sent; text
is cut to a bound, never inside an escape.
"""

from __future__ import annotations

from typing import Any

__all__ = ["MAX_DEPTH", "storable_text", "storable_value"]

MAX_DEPTH = 16
"""How deep ``storable_value`` walks nested values; anything deeper is kept as its text."""


def storable_text(text: str, limit: int) -> str:
    """``text`` with each unprintable character escaped, at most ``limit`` characters long."""
    # A text of a kind of its own (a mixin placed before str) could say it is printable and
    # short, or hand out other characters than it holds: they are read as a plain str.
    text = str.__str__(text)
    if text.isprintable() and len(text) <= limit:
        return text
    pieces: list[str] = []
    length = 0
    for character in text:
        piece = character if character.isprintable() else repr(character)[1:-1]
        length += len(piece)
        if length > limit:
            break
        pieces.append(piece)
    return "".join(pieces)


def storable_value(value: Any, limit: int, depth: int = 0) -> Any:
    """``value`` (the details of an audit event, say) with every text in it, keys included,
    made storable by ``storable_text``; values of other kinds are left as they are, and what
    lies deeper than ``MAX_DEPTH`` is kept as its text. A key JSON has no text for (a pair, a
    day, bytes) is kept as its text."""
    if isinstance(value, str):
        return storable_text(value, limit)
    if depth >= MAX_DEPTH and isinstance(value, dict | list | tuple):
        return storable_text(str(value), limit)
    if isinstance(value, dict):
        return {
            _storable_key(key, limit): storable_value(item, limit, depth + 1)
            for key, item in value.items()
        }
    if isinstance(value, list | tuple):
        return [storable_value(item, limit, depth + 1) for item in value]
    return value


def _storable_key(key: Any, limit: int) -> Any:
    # JSON writes a number, true, false and null as the text of a key itself.
    if key is None or isinstance(key, int | float):
        return key
    return storable_text(key if isinstance(key, str) else str(key), limit)
