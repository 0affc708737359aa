"""Wildcard-aware matching of service:action scopes."""

from __future__ import annotations

from collections.abc import Iterable

__all__ = ["is_permitted", "scope_matches"]


def scope_matches(granted: str, required: str) -> bool:
    """Whether the scope ``granted`` covers ``required``; wildcards count on the granted side only.

    "*" covers everything, "service:*" every action of one service and "*:action" one action on
    every service. Only the first colon divides service from action; comparison is exact.
    """
    if granted == required or granted == "*":
        return True
    if ":" not in granted or ":" not in required:
        return False
    granted_service, granted_action = granted.split(":", 1)
    required_service, required_action = required.split(":", 1)
    if granted_action == "*" and granted_service == required_service:
        return True
    return granted_service == "*" and granted_action == required_action


def is_permitted(granted_scopes: Iterable[str], required_scope: str) -> bool:
    """Whether any of ``granted_scopes`` covers ``required_scope``; stops at the first match."""
    return any(scope_matches(granted, required_scope) for granted in granted_scopes)
