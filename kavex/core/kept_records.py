"""Records kept as immutable values and built anew at each use.

A record that many requests read alike (what a token carries, say) may be kept once it has been
read, but never handed out itself: a caller that changed its copy would change every later
caller's. What is kept is the record's values as tuples (each record's class and the fields set
on it, lists and mappings as tuples of their members); each use builds fresh records from them,
through the records' own validation, so that every caller gets records of its own, equal to
the first, with the same fields set.
"""

from __future__ import annotations

from typing import Any, NamedTuple

from pydantic import BaseModel

__all__ = ["Kept", "kept"]


class _Record(NamedTuple):
    kind: type[BaseModel]
    fields: tuple[tuple[str, Any], ...]


class _List(NamedTuple):
    members: tuple[Any, ...]


class _Mapping(NamedTuple):
    items: tuple[tuple[Any, Any], ...]


def _frozen(value: Any) -> Any:
    if isinstance(value, BaseModel):
        return _Record(
            type(value),
            tuple((name, _frozen(getattr(value, name))) for name in value.model_fields_set),
        )
    if isinstance(value, list):
        return _List(tuple(_frozen(member) for member in value))
    if isinstance(value, dict):
        return _Mapping(tuple((key, _frozen(member)) for key, member in value.items()))
    return value


def _built(value: Any) -> Any:
    # Values that never change are most of what is kept: taken as they are, without a call.
    kind = type(value)
    if kind is _Record:
        return value.kind(
            **{name: _built(v) if type(v) in _FORMS else v for name, v in value.fields}
        )
    if kind is _List:
        return [_built(v) if type(v) in _FORMS else v for v in value.members]
    return {key: _built(v) if type(v) in _FORMS else v for key, v in value.items}


_FORMS = frozenset((_Record, _List, _Mapping))


class Kept(NamedTuple):
    """A record's values, as ``kept`` took them."""

    values: Any

    def built(self) -> Any:
        """A fresh record equal to the one kept, with the same fields set."""
        return _built(self.values)


def kept(record: BaseModel) -> Kept:
    """``record``'s values, to be built anew (``Kept.built``). Its fields hold records, lists,
    mappings and values that never change (text, numbers, times, enumeration members)."""
    return Kept(_frozen(record))
