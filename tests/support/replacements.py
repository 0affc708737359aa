"""The forms in which an application replaces one method of a provider or a gateway.

Each form takes the library's class, the method's name and a replacement: a coroutine
function called with the method it replaces (bound to the object) and the call's arguments.
It gives the class to build (``cls``), what to put in the gateway's slots once the object is
built (``around``: the object itself, or a wrapper of it), and a step for after the gateway
is built (``after``). Where Python resolves the name to the library's method in spite of the
application's class (a mixin placed after the library's classes), ``takes_effect`` is False:
the replacement is never the object's method, so the library's road stands.

A replacement answers as the method it replaces until its ``Switch`` is on, so that a test can
make its tenant first.
"""

from __future__ import annotations

import functools
from collections.abc import Awaitable, Callable, Mapping
from dataclasses import dataclass
from typing import Any

import pytest

__all__ = ["FORMS", "Form", "Replaced", "Replacement", "Switch", "cases", "replaced", "suspended"]

Replacement = Callable[..., Awaitable[Any]]


class Switch:
    """Whether the replacements answer their own way yet."""

    on = False

    def __bool__(self) -> bool:
        return self.on


async def suspended(on: Switch, original: Any, *args: Any, **kwargs: Any) -> Any:
    """An agent look-up that finds every agent suspended once ``on``."""
    found = await original(*args, **kwargs)
    if found is None or not on:
        return found
    return found.model_copy(update={"status": "suspended"})


def _calling(replacement: Replacement, original: Callable[[Any], Any]) -> Any:
    """A method that hands ``replacement`` the method it replaces, found by ``original``."""

    async def method(self: Any, *args: Any, **kwargs: Any) -> Any:
        return await replacement(original(self), *args, **kwargs)

    return method


def _subclass(base: type, name: str, replacement: Replacement) -> type:
    cls: type = type(
        f"Own_{name}",
        (base,),
        {name: _calling(replacement, lambda self: getattr(super(cls, self), name))},
    )
    return cls


def _policy(name: str, replacement: Replacement) -> type:
    """An application's mixin that answers ``name`` its own way."""
    policy: type = type(
        f"Policy_{name}",
        (),
        {name: _calling(replacement, lambda self: getattr(super(policy, self), name))},
    )
    return policy


def _mixin_first(base: type, name: str, replacement: Replacement) -> type:
    return type(f"MixinFirst_{name}", (_policy(name, replacement), base), {})


def _mixin_last(base: type, name: str, replacement: Replacement) -> type:
    return type(f"MixinLast_{name}", (base, _policy(name, replacement)), {})


def _attribute_hook(base: type, name: str, replacement: Replacement) -> type:
    """A class whose attribute hook hands out its own answer for ``name``."""

    def __getattribute__(self: Any, attribute: str) -> Any:
        found = object.__getattribute__(self, attribute)
        return functools.partial(replacement, found) if attribute == name else found

    return type(f"Hooked_{name}", (base,), {"__getattribute__": __getattribute__})


def _decorated(base: type, name: str, replacement: Replacement) -> type:
    """A class a decorator wrapped ``name`` of, as a policy or tracing decorator does."""

    def policy(cls: type) -> type:
        inner = getattr(cls, name)

        @functools.wraps(inner)
        async def wrapped(self: Any, *args: Any, **kwargs: Any) -> Any:
            return await replacement(functools.partial(inner, self), *args, **kwargs)

        setattr(cls, name, wrapped)
        return cls

    return policy(type(f"Decorated_{name}", (base,), {}))


def _library_decorated(base: type, name: str, replacement: Replacement) -> type:
    """A class whose own ``name`` is wrapped by one of the library's decorators (the one its
    gateway puts around its operations), which copies the wrapped function's name and
    module: the method is still the application's."""
    from kavex.core.gateway.failures import _answers_outage

    cls: type = type(f"LibraryDecorated_{name}", (base,), {})

    async def own(self: Any, *args: Any, **kwargs: Any) -> Any:
        return await replacement(getattr(super(cls, self), name), *args, **kwargs)

    own.__name__ = own.__qualname__ = name
    setattr(cls, name, _answers_outage("user_store")(own))
    return cls


def _nothing_replaced(base: type, name: str, replacement: Replacement) -> type:
    return type("Unchanged", (base,), {"note": "an application's class that replaces nothing"})


class _Wrapper:
    """What an application puts around a provider (a tracer, a policy layer): every member
    read from the object it wraps, one answered its own way."""

    def __init__(self, inner: Any, name: str, replacement: Replacement) -> None:
        self._inner, self._name, self._replacement = inner, name, replacement

    def __getattr__(self, attribute: str) -> Any:
        found = getattr(self._inner, attribute)
        return functools.partial(self._replacement, found) if attribute == self._name else found


def _set_on(obj: Any, name: str, replacement: Replacement) -> None:
    setattr(obj, name, functools.partial(replacement, getattr(obj, name)))


def _same_class(base: type, name: str, replacement: Replacement) -> type:
    return base


def _itself(obj: Any, name: str, replacement: Replacement) -> Any:
    return obj


def _set_before(obj: Any, name: str, replacement: Replacement) -> Any:
    _set_on(obj, name, replacement)
    return obj


def _no_step(obj: Any, name: str, replacement: Replacement) -> None:
    return None


@dataclass(frozen=True)
class Form:
    cls: Callable[[type, str, Replacement], type] = _same_class
    around: Callable[[Any, str, Replacement], Any] = _itself
    after: Callable[[Any, str, Replacement], None] = _no_step
    takes_effect: bool = True


FORMS: dict[str, Form] = {
    "subclass": Form(cls=_subclass),
    "mixin-first": Form(cls=_mixin_first),
    "mixin-last": Form(cls=_mixin_last, takes_effect=False),
    "attribute-hook": Form(cls=_attribute_hook),
    "getattr-wrapper": Form(around=_Wrapper),
    "instance-before": Form(around=_set_before),
    "instance-after": Form(after=_set_on),
    "decorated": Form(cls=_decorated),
    "library-decorated": Form(cls=_library_decorated),
}
# An application's class that replaces nothing: every road stands.
_CONTROL = Form(cls=_nothing_replaced, takes_effect=False)


def cases(rows: Mapping[str, Any]) -> list[Any]:
    """Each form (and "unchanged", the control) with each row of ``rows``; a wrapper is left
    out of the rows whose road is taken inside the store's own operation (``inside_the_store``),
    since the store it hands that operation to cannot see what the wrapper replaced."""
    return [
        pytest.param(form, row, id=f"{form}-{row}")
        for form in [*FORMS, "unchanged"]
        for row in rows
        if not (form == "getattr-wrapper" and rows[row].inside_the_store)
    ]


@dataclass
class Replaced:
    """An object whose method ``name`` an application replaced in one form: ``store`` as
    built, ``provider`` what the gateway's slots hold. ``ready`` takes the step the form takes
    after the gateway is built and turns the replacement's own answers on."""

    form: Form
    store: Any
    provider: Any
    name: str
    replacement: Replacement
    switch: Switch

    def ready(self) -> None:
        self.form.after(self.provider, self.name, self.replacement)
        self.switch.on = True


def replaced(
    form: str,
    build: Callable[[type], Any],
    base: type,
    name: str,
    replacement: Callable[..., Awaitable[Any]],
) -> Replaced:
    """``build`` of ``base`` with ``name`` replaced in ``form`` ("unchanged": nothing
    replaced) by ``replacement``, which is handed the form's ``Switch`` first."""
    shape = FORMS.get(form, _CONTROL)
    switch = Switch()
    own = functools.partial(replacement, switch)
    store = build(shape.cls(base, name, own))
    return Replaced(shape, store, shape.around(store, name, own), name, own, switch)
