"""Whether a faster road may stand for the published methods it does the work of.

A road that answers several published methods at once (one read for a session and its
permissions, one for a whole delegation chain) gives their answers as the class that defines
the road gives them. It may be taken only while none of those methods is replaced below that
class, in a subclass or on the instance: an application that overrides one has its own answer
asked. A method defined beside the road (in another mixin of the same provider) is none of
its business.
"""

from __future__ import annotations

from collections.abc import Iterable
from functools import cache

__all__ = ["stands_for"]


def stands_for(obj: object, road: str, published: Iterable[str]) -> bool:
    """Whether ``obj``'s method ``road`` may answer for the methods named ``published``: none
    is set on the instance, and none is defined in a subclass of the class that defines
    ``road``. A method ``obj`` lacks has nothing to override."""
    names = tuple(published)
    own = getattr(obj, "__dict__", {})
    if not isinstance(own, dict) or any(name in own for name in names):
        return False
    kind: type = type(obj)
    return _class_stands_for(kind, road, names)


@cache
def _class_stands_for(kind: type, road: str, published: tuple[str, ...]) -> bool:
    owner = _definer(kind, road)
    if owner is None:
        return False
    for name in published:
        definer = _definer(kind, name)
        if definer is not None and definer is not owner and issubclass(definer, owner):
            return False
    return True


def _definer(kind: type, name: str) -> type | None:
    """The class of ``kind``'s method resolution order that defines ``name``."""
    return next((cls for cls in kind.__mro__ if name in vars(cls)), None)
