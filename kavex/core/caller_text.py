"""A caller's value as a log line or an error text shows it.

An id, a name or a path a caller gives may hold a line break, a U+2028 or a terminal escape
that would start a forged log line, or run to any length and flood the log. Wherever such a
value reaches a log message, a log record's ``extra`` field or an exception's text, it goes
through ``shown_text``: escaped as ``storable_text`` escapes it and cut to one bound. What a store
keeps is not this text; the value itself is kept (and checked) by its own rules.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from kavex.core.client_text import storable_text

__all__ = ["CALLER_TEXT_SHOWN", "shown_fields", "shown_text"]

CALLER_TEXT_SHOWN = 100
"""How much of a caller's value a log line or an error text shows."""


def shown_text(value: object) -> str:
    """``value`` as a log line or an error text shows it: a text escaped and cut; anything
    else (bytes, None, a number an application passed where an id belongs) as its ``repr``,
    escaped and cut alike."""
    text = value if isinstance(value, str) else _repr(value)
    return storable_text(text, CALLER_TEXT_SHOWN)


def shown_fields(fields: Mapping[str, Any]) -> dict[str, Any]:
    """The ``extra`` of a log record: each text in ``fields`` as ``shown_text`` shows it, and
    bytes as their ``repr``; values of other kinds kept as they are, for a formatter that
    reads them (None, a number, a list of scopes)."""
    return {
        name: shown_text(value) if isinstance(value, str | bytes) else value
        for name, value in fields.items()
    }


def _repr(value: object) -> str:
    try:
        return str.__str__(repr(value))
    except Exception:  # an application's object whose repr fails must not fail the call
        return f"<{type(value).__name__}>"
