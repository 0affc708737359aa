"""Whether a scope asked for a child credential stays within what its parent holds.

The published path of these names; they are made in ``kavex.core.delegation.scope_subset``.
"""

from __future__ import annotations

from kavex.core.delegation import scope_subset as _home
from kavex.core.delegation.scope_subset import is_wildcard_scope as is_wildcard_scope
from kavex.core.delegation.scope_subset import scope_within as scope_within
from kavex.core.delegation.scope_subset import scopes_not_within as scopes_not_within

__all__ = _home.__all__
