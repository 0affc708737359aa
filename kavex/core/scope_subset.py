"""Whether a scope asked for a child credential stays within what its parent holds.

The published path of these names; they are made in ``kavex.core.scopes``.
"""

from __future__ import annotations

from kavex.core.scopes import is_wildcard_scope as is_wildcard_scope
from kavex.core.scopes import scope_within as scope_within
from kavex.core.scopes import scopes_not_within as scopes_not_within

__all__ = ["is_wildcard_scope", "scope_within", "scopes_not_within"]
