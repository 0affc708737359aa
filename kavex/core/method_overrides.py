"""Whether a faster road may stand for the published methods it does the work of.

A road that answers several published methods at once (one read for a session and its
permissions, one for a whole delegation chain) gives their answers as the library's own
methods give them. It is taken only while each of those methods is, on the object at hand,
the library's own function: not set on the instance, and not replaced by any class of the
object's method resolution order that is not the library's, wherever that class stands (a
subclass, a mixin before or after the library's classes, a class decorator that wrapped the
methods, an attribute hook that answers them). The library's classes composed into one
provider (the native capability mixins, say) are one implementation: none of them replaces
another's method. A road that an application's own class defines stands for the methods
that class and its bases define, and for the library's.

What the object's classes tell is decided once per class, and decided again when what the
class gives one of the names changed since (a method assigned to, or patched on, a class
after a first request, and taken off again); the instance's own attributes, which an
application may set at any time (a test double, a kill switch), are looked at on every call:
a handful of look-ups.
"""

from __future__ import annotations

from collections.abc import Iterable
from functools import partial, partialmethod
from operator import attrgetter
from types import FunctionType
from typing import Any, NamedTuple

__all__ = ["is_own", "stands_for"]

_LIBRARY = "kavex"


class _Decision(NamedTuple):
    """A class's decision, with what the class gave the names it read then: ``present``
    reads those it had (``given``) in one call, ``absent`` are those it lacked."""

    present: attrgetter[Any]
    given: object
    absent: tuple[str, ...]
    stands: bool

    def holds_for(self, kind: type) -> bool:
        """Whether ``kind`` still gives each name what it gave (the interpreter's look-up,
        cached per class, changes with any class of the order assigned to)."""
        try:
            given = self.present(kind)
        except AttributeError:  # a name deleted from the class
            return False
        if given != self.given:
            return False
        for name in self.absent:  # mostly ``__getattr__`` alone
            if hasattr(kind, name):
                return False
        return True


# By class, road and published names.
_DECIDED: dict[tuple[type, str | None, tuple[str, ...]], _Decision] = {}


def is_own(obj: object, names: Iterable[str]) -> bool:
    """Whether each of the methods ``names`` is, on ``obj``, the library's own function (one
    ``obj`` lacks altogether has nothing to replace): what the library's answer of one of them
    tells holds for all of them."""
    return stands_for(obj, None, names)


def stands_for(obj: object, road: str | None, published: Iterable[str]) -> bool:
    """Whether ``obj``'s method ``road`` may answer for the methods named ``published``: each
    is, on ``obj``, the library's own function (or, for a road an application's class
    defines, one of that class or of its bases). A method ``obj`` lacks altogether has
    nothing to replace. Without a road, each must be the library's own."""
    names = published if isinstance(published, tuple) else tuple(published)
    own = getattr(obj, "__dict__", None)
    if own is not None and (not isinstance(own, dict) or not own.keys().isdisjoint(names)):
        return False
    kind: type = type(obj)
    key = (kind, road, names)
    decision = _DECIDED.get(key)
    if decision is None or not decision.holds_for(kind):
        decision = _DECIDED[key] = _decide(kind, road, names)
    return decision.stands


def _decide(kind: type, road: str | None, published: tuple[str, ...]) -> _Decision:
    """``kind``'s decision, and what it read to make it (the attribute hooks as well)."""
    read = ("__getattribute__", "__getattr__", *(() if road is None else (road,)), *published)
    present = tuple(name for name in read if hasattr(kind, name))
    getter = attrgetter(*present)  # ``__getattribute__`` is always among them
    absent = tuple(name for name in read if name not in present)
    return _Decision(getter, getter(kind), absent, _class_stands_for(kind, road, published))


def _class_stands_for(kind: type, road: str | None, published: tuple[str, ...]) -> bool:
    # An attribute hook of the application's may answer any name its own way.
    hook = _resolved(kind, "__getattribute__", object.__getattribute__)
    if not _is_library(hook, "__getattribute__"):
        return False
    owner = kind if road is None else _definer(kind, road)
    if owner is None:
        return False
    road_is_library = road is None or _is_library(vars(owner)[road], road)
    for name in published:
        definer = _definer(kind, name)
        if definer is None:
            # Absent from every class: only an application's ``__getattr__`` can answer it.
            if not _is_library(_resolved(kind, "__getattr__", None), "__getattr__"):
                return False
            continue
        if _is_library(vars(definer)[name], name):
            continue
        if road_is_library or definer not in owner.__mro__:
            return False
    return True


def _definer(kind: type, name: str) -> type | None:
    """The class of ``kind``'s method resolution order that defines ``name``."""
    return next((cls for cls in kind.__mro__ if name in vars(cls)), None)


def _resolved(kind: type, name: str, default: object) -> object:
    """What ``kind``'s classes give ``name``; ``default`` where none of them but ``object``
    defines it."""
    definer = _definer(kind, name)
    return default if definer is None or definer is object else vars(definer)[name]


def _is_library(attribute: object, name: str) -> bool:
    """Whether ``attribute`` is the library's own function for ``name`` (None stands for the
    interpreter's own): after every layer a wrapper put around it (``__wrapped__``, a
    ``functools.partial`` that binds nothing), each of them written in the library, and the
    innermost the function the library wrote under that name. Told by the module whose
    globals each function was defined in, which a wrapper cannot borrow from what it wraps,
    as it borrows a name and a module: the library's own decorators around an application's
    function make the application's."""
    if attribute is None or attribute is object.__getattribute__:
        return True
    seen: set[int] = set()
    while id(attribute) not in seen:
        seen.add(id(attribute))
        if isinstance(attribute, staticmethod | classmethod):
            attribute = attribute.__func__
            continue
        if isinstance(attribute, partial | partialmethod):
            if attribute.args or attribute.keywords:
                return False  # arguments of its own: another answer than the function's
            attribute = attribute.func
            continue
        # Only a plain function is the library's: a bound method of another object (another
        # store's look-up, say) answers as that object does, whatever function it calls.
        if not isinstance(attribute, FunctionType) or not _written_in_library(attribute):
            return False
        wrapped = vars(attribute).get("__wrapped__")
        if wrapped is None:
            return attribute.__name__ == name
        attribute = wrapped
    return False  # wrappers that wrap each other: nobody's function


def _written_in_library(function: FunctionType) -> bool:
    module = function.__globals__.get("__name__")
    return isinstance(module, str) and (module == _LIBRARY or module.startswith(_LIBRARY + "."))
