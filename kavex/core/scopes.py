"""Service:action scopes, parsed in one place: whether a scope held covers a scope asked for,
and whether a scope handed down stays within those it came from.

A scope is "service:action", divided at its first colon, or a flat string without a colon
("read", "admin"). "*" is the global wildcard; "service:*" covers every action of one service
and "*:action" one action of every service; "*:*" is no global wildcard.

A request check asks "does any granted scope cover this one concrete scope?" (``is_permitted``,
wildcards on the granted side only). Handing scopes down (a child API key, a delegated token,
a scope within an agent's ceiling) asks more: the child's scope may itself be a wildcard, and
it must not reach any concrete scope the parent cannot. So a wildcard child scope passes only
when the parent holds "*" or that very scope; "*:*" in a parent covers neither "calendar:*" nor
"*:read". Scope lists arrive in requests, so the parent's scopes go into a set once and each
child scope is judged by at most four look-ups: itself, "*", its service's "service:*" and its
action's "*:action" (the only parent scopes that can cover a concrete scope).
"""

from __future__ import annotations

from collections.abc import Iterable

__all__ = [
    "is_permitted",
    "is_wildcard_scope",
    "scope_matches",
    "scope_within",
    "scopes_not_within",
]


def _parts(scope: str) -> tuple[str, str] | None:
    """Service and action, divided at the first colon; None for a flat scope."""
    service, colon, action = scope.partition(":")
    return (service, action) if colon else None


def scope_matches(granted: str, required: str) -> bool:
    """Whether the scope ``granted`` covers ``required``; wildcards count on the granted side only.

    "*" covers everything, "service:*" every action of one service and "*:action" one action on
    every service. Only the first colon divides service from action; comparison is exact.
    """
    if granted == required or granted == "*":
        return True
    held, asked = _parts(granted), _parts(required)
    if held is None or asked is None:
        return False
    if held[1] == "*" and held[0] == asked[0]:
        return True
    return held[0] == "*" and held[1] == asked[1]


def is_permitted(granted_scopes: Iterable[str], required_scope: str) -> bool:
    """Whether any of ``granted_scopes`` covers ``required_scope``; stops at the first match."""
    return any(scope_matches(granted, required_scope) for granted in granted_scopes)


def is_wildcard_scope(scope: str) -> bool:
    """Whether ``scope`` reads as a pattern: "*", "service:*" or "*:action"."""
    parts = _parts(scope)
    return scope == "*" or (parts is not None and "*" in parts)


def _within(child_scope: str, parents: frozenset[str]) -> bool:
    if child_scope in parents or "*" in parents:
        return True
    parts = _parts(child_scope)
    if parts is None or "*" in parts:
        return False
    service, action = parts
    return f"{service}:*" in parents or f"*:{action}" in parents


def scopes_not_within(child_scopes: Iterable[str], parent_scopes: Iterable[str]) -> list[str]:
    """The child scopes, in their order and with repeats, that ``parent_scopes`` does not cover."""
    parents = frozenset(parent_scopes)
    return [scope for scope in child_scopes if not _within(scope, parents)]


def scope_within(child_scope: str, parent_scopes: Iterable[str]) -> bool:
    """Whether every concrete scope that ``child_scope`` covers is covered by ``parent_scopes``:
    also what an agent's scope ceiling covers, at issue and at validation alike."""
    return not scopes_not_within((child_scope,), parent_scopes)
