"""The former home of the native provider, kept importable until the next major version.

Every name of ``kavex.providers.native`` is served from here as it is there, and each former
``PostgreSQL*`` name as its canonical object with a ``DeprecationWarning``. Deep imports such as
``kavex.providers.postgresql.config`` yield the canonical modules themselves, so that a class
reached by either path is one class and ``isinstance`` holds across both.
"""

from __future__ import annotations

import importlib
import importlib._bootstrap
import importlib.abc
import importlib.machinery
import sys
import warnings
from collections.abc import Callable, Mapping
from types import ModuleType
from typing import Any

_OLD_PREFIX = "kavex.providers.postgresql."
_NEW_PREFIX = "kavex.providers.native."
# Former packages with deprecated names of their own: never replaced by their native twin.
_SHIM_PACKAGES = {"kavex.providers.postgresql.mixins"}


class _CompatLoader(importlib.abc.Loader):
    """Hands out the canonical module itself under its former name."""

    def __init__(self, target_name: str) -> None:
        self._target_name = target_name
        self._target_spec: importlib.machinery.ModuleSpec | None = None

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType:
        module = importlib.import_module(self._target_name)
        self._target_spec = module.__spec__
        return module

    def exec_module(self, module: ModuleType) -> None:
        # The module ran under its own name. The import system has just stamped the former
        # name's spec on it; give it back its own, or reloading it would reload nothing.
        module.__spec__ = self._target_spec


class _PostgreSQLCompatFinder(importlib.abc.MetaPathFinder):
    """Redirects a module below the former package to its canonical module."""

    def find_spec(
        self, name: str, path: Any = None, target: Any = None
    ) -> importlib.machinery.ModuleSpec | None:
        if not name.startswith(_OLD_PREFIX) or name in _SHIM_PACKAGES:
            return None
        target_name = _NEW_PREFIX + name[len(_OLD_PREFIX) :]
        return importlib.machinery.ModuleSpec(name, _CompatLoader(target_name))


def _is_compat_finder(finder: object) -> bool:
    # Each execution of this package defines the class anew: recognise it by its name.
    kind = type(finder)
    return kind.__module__ == __name__ and kind.__qualname__ == "_PostgreSQLCompatFinder"


# First, not last: below a redirected package (``kavex.providers.postgresql.crypto``) the
# path finder would otherwise load ``crypto.aes_gcm_encryption`` again from the canonical
# package's directory, under the former name, with classes of its own. The finder claims
# nothing outside the former prefix, so going first costs other imports nothing.
if not any(_is_compat_finder(finder) for finder in sys.meta_path):
    sys.meta_path.insert(0, _PostgreSQLCompatFinder())

import kavex.providers.native as _native  # noqa: E402  (the finder comes first)

_RENAMED_PROVIDERS = {
    "PostgreSQLProvider": "NativeProvider",
    "PostgreSQLConfig": "NativeConfig",
    "PostgreSQLAuthProvider": "NativeAuthProvider",
    "PostgreSQLApiKeyProvider": "NativeApiKeyProvider",
    "PostgreSQLUserStoreProvider": "NativeUserStoreProvider",
    "PostgreSQLOrganizationProvider": "NativeOrganizationProvider",
    "PostgreSQLThirdPartyProvider": "NativeThirdPartyProvider",
    "PostgreSQLAgentProvider": "NativeAgentProvider",
    "PostgreSQLPartnerRegistryProvider": "NativePartnerRegistryProvider",
}
_RENAMED_MIXINS = {
    "PostgreSQLBaseMixin": "NativeBaseMixin",
    "PostgreSQLAuthMixin": "NativeAuthMixin",
    "PostgreSQLSessionMixin": "NativeSessionMixin",
    "PostgreSQLUserStoreMixin": "NativeUserStoreMixin",
    "PostgreSQLOrganizationMixin": "NativeOrganizationMixin",
    "PostgreSQLApiKeyMixin": "NativeApiKeyMixin",
    "PostgreSQLThirdPartyMixin": "NativeThirdPartyMixin",
    "PostgreSQLAgentMixin": "NativeAgentMixin",
    "PostgreSQLPartnerRegistryMixin": "NativePartnerRegistryMixin",
    "PostgreSQLAuditMixin": "NativeAuditMixin",
}
_RENAMED_EXPORTS = {**_RENAMED_PROVIDERS, **_RENAMED_MIXINS}

__all__ = [*_native.__all__, *_RENAMED_EXPORTS]


# ``from package import name`` first probes the name with ``hasattr`` from this function, then
# takes it: only the taking is a use.
_IMPORT_PROBE = importlib._bootstrap._handle_fromlist.__code__  # type: ignore[attr-defined]


def _renamed_message(former: str, canonical: str, import_from: str | None) -> str:
    advice = f"Import '{canonical}' from '{import_from}' instead. " if import_from else ""
    return (
        f"'{former}' has been renamed to '{canonical}'. {advice}The '{former}' alias is "
        "deprecated and will be removed in a future major version."
    )


def _forwarding_hooks(
    package: str, target: ModuleType, renamed: Mapping[str, str], import_from: str | None
) -> tuple[Callable[[str], Any], Callable[[], list[str]]]:
    """The ``__getattr__`` and ``__dir__`` of a former package that forwards to ``target``.

    Nothing is cached in the former package, so every use of a former name warns once (the
    warning filters decide whether it shows again at the same place).
    """

    def forward(name: str) -> Any:
        canonical = renamed.get(name)
        if canonical is not None:
            if sys._getframe(1).f_code is not _IMPORT_PROBE:
                warnings.warn(
                    _renamed_message(name, canonical, import_from),
                    DeprecationWarning,
                    stacklevel=2,
                )
            return getattr(target, canonical)
        try:
            return getattr(target, name)
        except AttributeError:
            raise AttributeError(f"module {package!r} has no attribute {name!r}") from None

    def listing() -> list[str]:
        return sorted(set(dir(target)) | set(renamed))

    return forward, listing


__getattr__, __dir__ = _forwarding_hooks(
    __name__, _native, _RENAMED_EXPORTS, import_from="kavex.providers.native"
)
