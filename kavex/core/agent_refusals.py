"""The texts of the agent guards' refusals, which both web edges answer with.

A delegation token's scopes and resource constraints were chosen by whoever asked for the
delegation: a value may hold a line break or a terminal escape, or run to any length, and a
token may carry thousands of scopes. Each value is shown through ``shown_text``, and the list
of effective scopes stops at a bound, saying how many it left out.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from kavex.core.caller_text import CALLER_TEXT_SHOWN, shown_text

__all__ = ["constraint_refusal", "scope_refusal"]

# How long the list of effective scopes in a refusal may grow before it stops.
_SCOPES_SHOWN = 3 * CALLER_TEXT_SHOWN


def scope_refusal(scope: str, effective: Iterable[str], *, as_set: bool) -> str:
    """The refusal of a delegation whose ``effective`` scopes do not permit ``scope``: the
    scopes as a set's text (``{'a', 'b'}``, ``set()``) after "Effective scopes: " when
    ``as_set``, else as a list's (``['a', 'b']``) after "Effective: "."""
    named = sorted(str.__str__(granted) for granted in effective)
    pieces: list[str] = []
    length = 0
    for granted in named:
        piece = f"'{shown_text(granted)}'"
        length += len(piece) + 2
        if length > _SCOPES_SHOWN:
            pieces.append(f"... {len(named) - len(pieces)} more")
            break
        pieces.append(piece)
    listed = ", ".join(pieces)
    if not as_set:
        return f"Agent scope '{shown_text(scope)}' required. Effective: [{listed}]"
    written = f"{{{listed}}}" if named else "set()"
    return f"Agent scope '{shown_text(scope)}' required. Effective scopes: {written}"


def constraint_refusal(
    constraints: Mapping[str, Any], key: str, expected_value: Any, *, missing_tail: str
) -> str | None:
    """Why ``constraints`` do not allow ``expected_value`` under ``key`` (``missing_tail``
    ends the text of a key that is absent), or None when they do."""
    if key not in constraints:
        return f"Resource constraint '{shown_text(key)}' {missing_tail}"
    actual = constraints[key]
    if actual == expected_value:
        return None
    return (
        f"Resource constraint '{shown_text(key)}' mismatch: "
        f"expected '{_shown_value(expected_value)}', got '{_shown_value(actual)}'."
    )


def _shown_value(value: Any) -> str:
    # A constraint's value as an f-string writes it (a text as itself, a number, None or a
    # list as its text), escaped and cut.
    if isinstance(value, str):
        return shown_text(value)
    try:
        text = str(value)
    except Exception:  # an application's value whose text fails must not fail the guard
        text = f"<{type(value).__name__}>"
    return shown_text(text)
