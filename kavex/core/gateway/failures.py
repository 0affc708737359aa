"""How the gateway answers a provider's exception: an outage as an outage, else by a mapping."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from functools import wraps
from typing import ParamSpec, TypeAlias, TypeVar

from kavex.core.exceptions import ProviderUnavailableError, ValidationError
from kavex.core.gateway.logs import logger
from kavex.core.missing_slot import Slot
from kavex.core.types.result import Error, ErrorCode, Result
from kavex.core.unavailability import log_outage, named_outage, outage_error

_P = ParamSpec("_P")
_Value = TypeVar("_Value")

# Which store exceptions become which error codes, tested in order; anything else is internal.
_ErrorMapping: TypeAlias = tuple[
    tuple[type[Exception] | tuple[type[Exception], ...], ErrorCode], ...
]


def _outage(exc: ProviderUnavailableError, slot: Slot | None = None) -> Error:
    """The gateway's one answer to a provider that cannot be reached, which no caller may
    take for a refusal or a miss: ``PROVIDER_UNAVAILABLE`` naming the provider, or ``slot``
    (the slot the gateway called) when the provider named none (logged here, without a
    traceback). An operation that answers with a ``Result`` answers this error; one that
    answers with a plain value raises the exception itself."""
    if slot is not None:
        named_outage(exc, slot)
    log_outage(logger, exc)
    return outage_error(exc)


def _answers_outage(
    slot: Slot,
) -> Callable[[Callable[_P, Awaitable[Result[_Value]]]], Callable[_P, Awaitable[Result[_Value]]]]:
    """A gateway operation that answers with a ``Result`` and calls the provider of ``slot``,
    answering an outage met anywhere in it with ``_outage``'s error instead of raising it. An
    operation that also calls other slots names their outages where it calls them."""

    def decorate(
        operation: Callable[_P, Awaitable[Result[_Value]]],
    ) -> Callable[_P, Awaitable[Result[_Value]]]:
        @wraps(operation)
        async def answered(*args: _P.args, **kwargs: _P.kwargs) -> Result[_Value]:
            try:
                return await operation(*args, **kwargs)
            except ProviderUnavailableError as exc:
                return Result.err(_outage(exc, slot))
            except ValidationError as exc:  # a value of the caller's the store cannot take
                return Result.err(Error.from_exception(exc, ErrorCode.VALIDATION_ERROR))

        return answered

    return decorate


def _failure(exc: Exception, mapping: _ErrorMapping = (), slot: Slot | None = None) -> Error:
    """The error a provider's exception is answered with: ``_outage``'s for a provider that
    cannot be reached (``slot`` the slot called, where the caller has not named it already),
    whatever ``mapping`` says, else the code of the first class of ``mapping`` it is, else
    ``VALIDATION_ERROR`` for a value of the caller's the store refused, else ``INTERNAL_ERROR``."""
    if isinstance(exc, ProviderUnavailableError):
        return _outage(exc, slot)
    for classes, code in mapping:
        if isinstance(exc, classes):
            return Error.from_exception(exc, code)
    if isinstance(exc, ValidationError):  # a value of the caller's the store cannot take
        return Error.from_exception(exc, ErrorCode.VALIDATION_ERROR)
    return Error.from_exception(exc, ErrorCode.INTERNAL_ERROR)
