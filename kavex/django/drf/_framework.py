"""The REST framework's modules, or the installation hint when it is missing."""

from __future__ import annotations

from types import ModuleType

DRF_MISSING = (
    "Django REST Framework is required for this feature. Install with: pip install kavex[drf]"
)


def rest_framework_module(name: str) -> ModuleType:
    """``rest_framework.<name>``; ``ImportError`` naming the extra when the framework is absent."""
    from importlib import import_module

    try:
        return import_module(f"rest_framework.{name}")
    except ImportError as exc:
        raise ImportError(DRF_MISSING) from exc
