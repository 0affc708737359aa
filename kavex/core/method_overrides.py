"""Whether an object still answers a method with the implementation a faster road stands for.

A road that does the work of several published methods at once (one read for a session and
its permissions, one for a whole delegation chain) may be taken only while those methods are
the ones it stands for; a subclass that overrides one, or an instance given another, is
asked instead.
"""

from __future__ import annotations

__all__ = ["replaced"]


def replaced(obj: object, name: str, *originals: object) -> bool:
    """Whether ``obj``'s method ``name`` is none of ``originals``: its class overrides it or
    the instance was given another."""
    return name in getattr(obj, "__dict__", ()) or getattr(type(obj), name) not in originals
