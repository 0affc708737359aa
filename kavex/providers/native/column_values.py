"""Values as the native store's columns hold them: text PostgreSQL can take, keys a caller
names compared so that what names nothing finds nothing, and JSON text columns read back so
that one damaged row reads as missing rather than failing its reader."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from sqlalchemy import ColumnElement, String, false
from sqlalchemy.orm import QueryableAttribute
from sqlalchemy.types import TypeDecorator, TypeEngine

__all__ = [
    "Key",
    "TooLongForItsColumn",
    "decode_json",
    "is_mapping",
    "is_storable",
    "is_string_list",
    "key_is",
    "names_a_key",
]


class TooLongForItsColumn(ValueError):
    """A key written longer than its column holds."""


class Key(TypeDecorator[str]):
    """The text of an id column. Written, a value longer than the column is refused: the
    server would cut the spaces it ends in and store another id (an organisation's id and a
    space is no id of that organisation). Compared, it finds nothing, as an unknown id does."""

    impl = String
    cache_ok = True

    def __init__(self, length: int) -> None:
        super().__init__(length)
        self.length = length

    def process_bind_param(self, value: str | None, dialect: object) -> str | None:
        if isinstance(value, str) and len(value) > self.length:
            raise TooLongForItsColumn(f"a key of more than {self.length} characters")
        return value

    def coerce_compared_value(self, op: object, value: object) -> TypeEngine[str]:
        return String()


def is_storable(text: object) -> bool:
    """Whether ``text`` is text PostgreSQL can hold: no NUL character, a UTF-8 form."""
    if not isinstance(text, str) or "\x00" in text:
        return False
    try:
        text.encode("utf-8")
    except UnicodeError:  # an unpaired surrogate
        return False
    return True


def names_a_key(value: object) -> bool:
    """Whether ``value`` may name a row by its id (or another key): text, and not empty."""
    return isinstance(value, str) and value != ""


def key_is(
    column: ColumnElement[Any] | QueryableAttribute[Any], value: object
) -> ColumnElement[bool]:
    """The condition that ``column`` holds ``value``, an id (or another key) a caller names, or
    a column or parameter of the enclosing statement. What names nothing at all (None, the
    empty text, a value that is no text) gives a false condition: the look-up finds nothing,
    as it does for an unknown id, and never drops its condition or fails in the driver."""
    if isinstance(value, (ColumnElement, QueryableAttribute)) or names_a_key(value):
        return column == value
    return false()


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
