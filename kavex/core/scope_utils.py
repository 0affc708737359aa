"""Wildcard-aware matching of service:action scopes.

The published path of these names; they are made in ``kavex.core.scopes``, with the check of
a scope handed down.
"""

from __future__ import annotations

from kavex.core.scopes import is_permitted as is_permitted
from kavex.core.scopes import scope_matches as scope_matches

__all__ = ["is_permitted", "scope_matches"]
