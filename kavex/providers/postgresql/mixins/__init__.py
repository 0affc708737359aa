"""The former home of the native mixins, kept importable until the next major version.

Every name of ``kavex.providers.native.mixins`` is served from here as it is there, and each
former ``PostgreSQL*Mixin`` name as its canonical mixin with a ``DeprecationWarning``.
"""

from __future__ import annotations

import kavex.providers.native.mixins as _native_mixins
from kavex.providers.postgresql import _RENAMED_MIXINS, _forwarding_hooks

__all__ = [*_native_mixins.__all__, *_RENAMED_MIXINS]

__getattr__, __dir__ = _forwarding_hooks(
    __name__, _native_mixins, _RENAMED_MIXINS, import_from=None
)
