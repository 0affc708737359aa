"""Values as the native store's columns hold them: text PostgreSQL can take, and JSON text
columns read back so that one damaged row reads as missing rather than failing its reader."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

__all__ = ["decode_json", "is_mapping", "is_storable", "is_string_list"]


def is_storable(text: object) -> bool:
    """Whether ``text`` is text PostgreSQL can hold: no NUL character, a UTF-8 form."""
    if not isinstance(text, str) or "\x00" in text:
        return False
    try:
        text.encode("utf-8")
    except UnicodeError:  # an unpaired surrogate
        return False
    return True


def is_string_list(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(entry, str) for entry in value)


def is_mapping(value: Any) -> bool:
    return isinstance(value, dict)


def decode_json(text: str | None, fits: Callable[[Any], bool]) -> Any:
    """The value of a JSON text column when it is JSON that ``fits``; None when the column is
    empty, not JSON (or nested too deep to parse) or of another form."""
    if not text:
        return None
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return value if fits(value) else None
