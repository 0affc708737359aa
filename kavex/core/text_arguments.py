"""A caller's value of the wrong type where a method asks for text: the caller's error.

An id, a name, a token or a list of them reaches a store from an application's code, which may
hand it a number, a ``uuid.UUID``, bytes, a list or None. Sent on as it is, such a value fails
in the driver (a statement the database refuses, read as an outage), in Python (a
``TypeError`` from a set or a hash) or, worse, finds a record by its text (a ``UUID`` whose
text is a user's id). ``checks_text_arguments`` holds every public method of a class to the
annotations it declares: a parameter declared ``str`` (``str | None``, ``list[str]``,
``Sequence[str]``...) given anything else is answered before it reaches the store: an id (a
key, a token) of the wrong type names nothing, and the method answers as for an unknown one;
any other text (a name, a password) is refused with a ``ValidationError`` naming the
parameter and the kind of value (never the value), or the ``Result`` error of that code from
a method that answers with a ``Result``. So is an id a method reads as no filter at all when
it is empty (``empty_is_unfiltered``): there no value names nothing.
"""

from __future__ import annotations

import inspect
import re
from collections.abc import Callable, Sequence
from functools import wraps
from typing import Any, NamedTuple, TypeGuard, TypeVar

from kavex.core.exceptions import ValidationError
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result

__all__ = ["checks_text_arguments", "empty_is_unfiltered"]

_Class = TypeVar("_Class", bound=type)
_Function = TypeVar("_Function", bound=Callable[..., Any])

# An annotation's text, module prefixes dropped: what the method asks of each kind.
_PREFIX = re.compile(r"\b(?:typing|collections\.abc)\.")
_TEXT = {"str"}
_TEXTS = {"list[str]", "Sequence[str]", "tuple[str, ...]", "Iterable[str]"}
# What holds the texts each asks for: a ``Sequence[str]`` is any sequence but a text.
_HOLDERS: dict[str, Any] = {"Sequence[str]": Sequence}
_NONE = {"None", "NoneType"}
_CHECKED = "__kavex_text_checked__"
_UNFILTERED = "__kavex_empty_is_unfiltered__"
# A DPoP proof and the request it is checked against: the proof checks answer anything with
# their own error (a proof required, a proof invalid), which a caller acts on.
# Parameters that name a record (an id, a key, a token, an address): one of the wrong type
# names none, and is answered as an unknown one.
_NAMES_A_RECORD = re.compile(
    r"(?:_id|_ids)$|^(?:key|token|access_token|refresh_token|email|username|slug|"
    r"consumer_key|role_name|provider_type)$"
)
_ANSWERED_BY_THEIR_CHECKS = re.compile(r"proof|^http_(?:method|uri)$")


def _asked(annotation: Any) -> tuple[str, bool] | None:
    """``("text" | a texts' annotation, None allowed)`` for an annotation that asks for text
    or a list of texts; None for any other."""
    if annotation is inspect.Parameter.empty:
        return None
    written = annotation if isinstance(annotation, str) else inspect.formatannotation(annotation)
    written = _PREFIX.sub("", written).replace("Optional[str]", "str | None")
    kinds = {part.strip() for part in written.split("|")}
    optional = bool(kinds & _NONE)
    kinds -= _NONE
    if kinds == _TEXT:
        return "text", optional
    if len(kinds) == 1 and kinds <= _TEXTS:
        return kinds.pop(), optional
    return None


def _holds_texts(value: object, kind: str) -> TypeGuard[Sequence[object]]:
    """Whether ``value`` is the kind of holder of texts ``kind`` asks for (its items aside)."""
    return isinstance(value, _HOLDERS.get(kind, list | tuple)) and not isinstance(value, str)


def _fits(value: object, kind: str, optional: bool) -> bool:
    if value is None:
        return optional
    if kind == "text":
        return isinstance(value, str)
    return _holds_texts(value, kind) and all(isinstance(item, str) for item in value)


class _Asked(NamedTuple):
    name: str
    position: int | None  # among the positional arguments, ``self`` included
    kind: str
    optional: bool
    names_a_record: bool  # an empty one names nothing


def empty_is_unfiltered(*names: str) -> Callable[[_Function], _Function]:
    """Mark a method that reads an empty id of ``names`` as no filter (the agents of every
    owner), or as naming a record as any other id does (a store that makes its record of the
    id itself): one of the wrong type is refused there, not answered as naming nothing."""

    def mark(function: _Function) -> _Function:
        setattr(function, _UNFILTERED, frozenset(names))
        return function

    return mark


def _asked_of(function: Callable[..., Any]) -> tuple[_Asked, ...]:
    asked = []
    unfiltered: frozenset[str] = getattr(function, _UNFILTERED, frozenset())
    for position, parameter in enumerate(inspect.signature(function).parameters.values()):
        found = _asked(parameter.annotation)
        if (
            found is None
            or parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD)
            or _ANSWERED_BY_THEIR_CHECKS.search(parameter.name)
        ):
            continue
        by_position = parameter.kind is not parameter.KEYWORD_ONLY
        names_a_record = bool(_NAMES_A_RECORD.search(parameter.name))
        asked.append(
            _Asked(
                parameter.name,
                position if by_position else None,
                *found,
                names_a_record and parameter.name not in unfiltered,
            )
        )
    return tuple(asked)


def _why_not(name: str, value: object, kind: str) -> str:
    """Why ``value`` is not what ``name`` asks for, naming kinds of values, never a value."""
    if kind == "text":
        return f"{name} must be text, not {type(value).__name__}"
    if not _holds_texts(value, kind):
        return f"{name} must be a list of text (got {type(value).__name__})"
    stray = next(type(item).__name__ for item in value if not isinstance(item, str))
    return f"{name} must be a list of text (it holds {stray})"


def _mended(
    asked: tuple[_Asked, ...], args: tuple[Any, ...], kwargs: dict[str, Any]
) -> tuple[tuple[Any, ...], dict[str, Any], tuple[str, str] | None]:
    """The arguments of a call, each id of the wrong type replaced by one that names nothing
    (so the method answers as it answers an unknown id), and why it is refused, with the
    parameter's name, where another text of the wrong type (a name, a password) was given;
    None when it is not."""
    for name, position, kind, optional, names_a_record in asked:
        by_position = position is not None and position < len(args)
        if not by_position and name not in kwargs:
            continue  # its default
        value = args[position] if by_position else kwargs[name]  # type: ignore[index]
        if _fits(value, kind, optional):
            continue
        if not names_a_record:
            return args, kwargs, (_why_not(name, value, kind), name)
        nothing: Any = "" if kind == "text" else []
        if by_position:
            args = (*args[:position], nothing, *args[position + 1 :])  # type: ignore[operator]
        else:
            kwargs = {**kwargs, name: nothing}
    return args, kwargs, None


def _refusal_of(function: Callable[..., Any]) -> Callable[[tuple[str, str]], Any]:
    """How ``function`` refuses: with the ``Result`` error of a ``ValidationError`` where it
    answers with a ``Result``, else by raising one."""
    returns = inspect.signature(function).return_annotation
    written = returns if isinstance(returns, str) else getattr(returns, "__name__", "")
    kinds: dict[str, type[Result[Any]] | type[AuthenticationResult]] = {
        "Result": Result,
        "AuthenticationResult": AuthenticationResult,
    }
    result_kind = kinds.get(str(written).split("[")[0].strip())

    def refusal(why: tuple[str, str]) -> Any:
        reason, field = why
        if result_kind is None:
            raise ValidationError(reason, details={"field": field})
        return result_kind.err(
            Error(code=ErrorCode.VALIDATION_ERROR, message=reason, details={"field": field})
        )

    return refusal


def _checked(function: Callable[..., Any]) -> Callable[..., Any]:
    asked = _asked_of(function)
    if not asked:
        return function
    refusal = _refusal_of(function)

    if inspect.iscoroutinefunction(function):

        @wraps(function)
        async def checked_coroutine(*args: Any, **kwargs: Any) -> Any:
            args, kwargs, reason = _mended(asked, args, kwargs)
            if reason is not None:
                return refusal(reason)
            return await function(*args, **kwargs)

        setattr(checked_coroutine, _CHECKED, True)
        return checked_coroutine

    @wraps(function)
    def checked(*args: Any, **kwargs: Any) -> Any:
        args, kwargs, reason = _mended(asked, args, kwargs)
        if reason is not None:
            return refusal(reason)
        return function(*args, **kwargs)

    setattr(checked, _CHECKED, True)
    return checked


def checks_text_arguments(cls: _Class) -> _Class:
    """``cls`` with each public method it defines (not those it inherits) held to the text
    its parameters ask for."""
    for name, member in list(vars(cls).items()):
        if name.startswith("_") or not inspect.isfunction(member):
            continue
        if not getattr(member, _CHECKED, False):
            setattr(cls, name, _checked(member))
    return cls
