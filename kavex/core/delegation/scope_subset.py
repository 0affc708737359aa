"""Whether a scope asked for a child credential stays within what its parent holds.

A request check asks "does any granted scope cover this one concrete scope?", which is
``is_permitted``. Handing scopes down (a child API key, a delegated token) asks more: the child's
scope may itself be a wildcard, and it must not reach any concrete scope the parent cannot. So a
wildcard child scope passes only when the parent holds "*" or that very scope; "*:*" in a parent
covers neither "calendar:*" nor "*:read".

Scope lists arrive in requests, so the parent's scopes go into a set once and each child scope is
judged by at most four look-ups: itself, "*", its service's "service:*" and its action's
"*:action" (the only parent scopes that can cover a concrete scope).
"""

from __future__ import annotations

from collections.abc import Iterable

__all__ = ["is_wildcard_scope", "scope_within", "scopes_not_within"]


def is_wildcard_scope(scope: str) -> bool:
    """Whether ``scope`` reads as a pattern: "*", "service:*" or "*:action"."""
    if scope == "*":
        return True
    if ":" not in scope:
        return False
    service, action = scope.split(":", 1)
    return service == "*" or action == "*"


def _within(child_scope: str, parents: frozenset[str]) -> bool:
    if child_scope in parents or "*" in parents:
        return True
    if is_wildcard_scope(child_scope) or ":" not in child_scope:
        return False
    service, action = child_scope.split(":", 1)
    return f"{service}:*" in parents or f"*:{action}" in parents


def scopes_not_within(child_scopes: Iterable[str], parent_scopes: Iterable[str]) -> list[str]:
    """The child scopes, in their order and with repeats, that ``parent_scopes`` does not cover."""
    parents = frozenset(parent_scopes)
    return [scope for scope in child_scopes if not _within(scope, parents)]


def scope_within(child_scope: str, parent_scopes: Iterable[str]) -> bool:
    """Whether every concrete scope that ``child_scope`` covers is covered by ``parent_scopes``."""
    return not scopes_not_within((child_scope,), parent_scopes)
