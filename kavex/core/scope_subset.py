"""Whether a scope asked for a child credential stays within what its parent holds.

A request check asks "does any granted scope cover this one concrete scope?", which is
``is_permitted``. Handing scopes down (a child API key, a delegated token) asks more: the child's
scope may itself be a wildcard, and it must not reach any concrete scope the parent cannot. So a
wildcard child scope passes only when the parent holds "*" or that very scope; "*:*" in a parent
covers neither "calendar:*" nor "*:read".
"""

from __future__ import annotations

from collections.abc import Collection

from kavex.core.scope_utils import is_permitted

__all__ = ["is_wildcard_scope", "scope_within"]


def is_wildcard_scope(scope: str) -> bool:
    """Whether ``scope`` reads as a pattern: "*", "service:*" or "*:action"."""
    if scope == "*":
        return True
    if ":" not in scope:
        return False
    service, action = scope.split(":", 1)
    return service == "*" or action == "*"


def scope_within(child_scope: str, parent_scopes: Collection[str]) -> bool:
    """Whether every concrete scope that ``child_scope`` covers is covered by ``parent_scopes``."""
    if is_wildcard_scope(child_scope):
        return "*" in parent_scopes or child_scope in parent_scopes
    return is_permitted(parent_scopes, child_scope)
