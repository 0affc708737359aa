"""How a web edge answers a provider it cannot reach: one fixed text, one log line.

A provider says "unreachable" by raising ``ProviderUnavailableError``; each web integration
maps that exception, in one place of its own, to a 503 with ``UNAVAILABLE_MESSAGE`` and calls
``log_unavailable``. The body never carries the provider's own text. Providers that speak HTTP
to an outside service tell an outage from a refusal by the answer's status with
``answers_unavailable``, and word the four kinds of outage alike: no answer
(``got_no_answer``), an answer that says it cannot serve (``answered_unavailable``), a
refusal of Kavex's own credentials (``refused_credentials``), and a success answer that is
not the one the call expects (``answered_malformed``). The last includes an answer of the
right JSON kind whose members do not fit the records read from it: the client hands such
objects on as ``AnswerObject``, and the mappers that read them are ``read_from_answer``. A
gateway operation that answers with an error code answers an outage with
``PROVIDER_UNAVAILABLE`` (``outage_error``); ``raise_if_unavailable`` turns that answer back
into the exception, for an edge that must not take it for a refusal. An outage raised by a
provider that names no back end is named by the caller that knows which provider it asked
(``outage_named_by``).
"""

from __future__ import annotations

import inspect
import logging
import math
import operator
from collections.abc import Awaitable, Callable
from functools import wraps
from numbers import Real
from typing import Any, ParamSpec, TypeVar

from kavex.core.exceptions import ProviderError, ProviderUnavailableError
from kavex.core.interval_lines import IntervalLines
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result

__all__ = [
    "UNAVAILABLE_MESSAGE",
    "AnswerObject",
    "answered_malformed",
    "answered_unavailable",
    "answers_unavailable",
    "from_same_answer",
    "got_no_answer",
    "log_outage",
    "log_unavailable",
    "named_outage",
    "outage_error",
    "outage_named_by",
    "outage_retry_after",
    "raise_if_unavailable",
    "read_from_answer",
    "refused_credentials",
    "retry_after_header",
]

P = ParamSpec("P")
R = TypeVar("R")

UNAVAILABLE_MESSAGE = "Service temporarily unavailable"


# Too Many Requests: the service is shedding load, and says nothing about the credential.
_RATE_LIMITED = 429


def answers_unavailable(status_code: int) -> bool:
    """Whether an outside service's HTTP answer means "cannot serve now" rather than a
    refusal: any 5xx, or 429. A provider that gets one raises ``ProviderUnavailableError``."""
    return status_code >= 500 or status_code == _RATE_LIMITED


def got_no_answer(
    service: str, provider: str, request: str, cause: str
) -> ProviderUnavailableError:
    """The outage of a request (``request`` is its method and path, no query) that got no
    answer: a refused connection, a time-out, a cut answer."""
    return ProviderUnavailableError(
        f"{service} cannot be reached: {request} got no answer ({cause})", provider=provider
    )


def answered_unavailable(
    service: str, provider: str, request: str, status: int
) -> ProviderUnavailableError:
    """The outage of a request the service answered with a status of ``answers_unavailable``."""
    return ProviderUnavailableError(
        f"{service} is unavailable: {request} answered {status}", provider=provider
    )


def refused_credentials(
    service: str, provider: str, request: str, status: int, check: str
) -> ProviderUnavailableError:
    """The outage of a request the service refused for Kavex's own credentials (a wrong
    secret, key, project, realm or account): every caller would be refused alike, so it says
    nothing about the credential or right asked about. ``check`` names the settings to check."""
    return ProviderUnavailableError(
        f"{service} refused Kavex's own credentials: {request} answered {status}; {check}",
        provider=provider,
    )


def answered_malformed(
    service: str, provider: str, request: str, status: int, reason: str
) -> ProviderUnavailableError:
    """The outage of a request whose success answer is not the JSON the call expects: an
    answer that is not one says nothing about the credential or right asked about."""
    return ProviderUnavailableError(
        f"{service} gave a malformed answer: {request} answered {status}, {reason}",
        provider=provider,
    )


class AnswerObject(dict[str, Any]):
    """A JSON object of a service's success answer that remembers the answer: ``malformed``
    gives the outage of that answer, for a reason."""

    def __init__(
        self, members: dict[str, Any], malformed: Callable[[str], ProviderUnavailableError]
    ) -> None:
        super().__init__(members)
        self.malformed = malformed


def from_same_answer(source: object, members: dict[str, Any]) -> dict[str, Any]:
    """``members``, made from ``source``, as read from the same answer when ``source`` was."""
    return AnswerObject(members, source.malformed) if isinstance(source, AnswerObject) else members


def read_from_answer(mapper: Callable[P, R]) -> Callable[P, R]:
    """``mapper``, whose first argument is the JSON object it reads a record from, with the
    ``ProviderError`` of a record that cannot be read turned into the malformed answer of the
    request that got the object, when it is an ``AnswerObject``. Such an answer says nothing
    about the credential or right asked about, as a body that is no JSON says nothing."""
    source_name = next(iter(inspect.signature(mapper).parameters))

    @wraps(mapper)
    def read(*args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return mapper(*args, **kwargs)
        except ProviderUnavailableError:
            raise
        except ProviderError as exc:
            source = args[0] if args else kwargs.get(source_name)
            if isinstance(source, AnswerObject):
                raise source.malformed(exc.message) from None
            raise

    return read


# An outage fails every request alike (a pool used up, say, under thousands of them): its
# operator's line comes once per cause and interval, saying how many it stood for.
UNAVAILABLE_LOG_INTERVAL = 10.0
_OUTAGE_LINES = IntervalLines(UNAVAILABLE_LOG_INTERVAL)


_MAX_DELTA_SECONDS = 2**31


def retry_after_header(wait: object) -> str | None:
    """A ``Retry-After`` value for a wait in seconds: whole seconds, rounded up, as the header
    takes no fractions; None for a wait that is no finite number. Beyond 2**31 seconds caches
    read the value as 2**31 anyway."""
    if isinstance(wait, bool) or not isinstance(wait, Real):
        return None
    try:
        seconds = operator.index(math.ceil(wait))
    except (OverflowError, ValueError):  # infinite, or not a number
        return None
    return str(min(max(0, seconds), _MAX_DELTA_SECONDS))


def outage_retry_after(exc: ProviderUnavailableError) -> str | None:
    """The ``Retry-After`` of a 503 for ``exc``: the wait its provider named (a store that is
    not waited for now, every hashing thread busy), else None."""
    return retry_after_header(exc.details.get("retry_after"))


def _log_outage(log: logging.Logger, what: str, exc: ProviderUnavailableError) -> None:
    repeats = _OUTAGE_LINES.repeats((log.name, exc.provider, exc.message))
    if repeats is None:
        log.debug("Provider '%s' %s: %s", exc.provider, what, exc.message)
        return
    log.error(
        "Provider '%s' %s: %s%s",
        exc.provider,
        what,
        exc.message,
        f" ({repeats} more since its last line)" if repeats else "",
    )


def log_unavailable(log: logging.Logger, exc: ProviderUnavailableError) -> None:
    """A web edge's line for a 503: which provider failed, and its own (secret-free) words;
    once per cause within ``UNAVAILABLE_LOG_INTERVAL`` seconds, its repeats at DEBUG."""
    _log_outage(log, "unreachable, answered 503", exc)


def log_outage(log: logging.Logger, exc: ProviderUnavailableError) -> None:
    """The gateway's line for an outage it answers: as ``log_unavailable``'s, once per cause
    within the interval."""
    _log_outage(log, "unreachable", exc)


def outage_error(exc: ProviderUnavailableError) -> Error:
    """The error an operation that answers with a ``Result`` gives for an outage it met:
    ``PROVIDER_UNAVAILABLE`` naming the provider, which no caller may take for a refusal."""
    details: dict[str, Any] = {"provider": exc.provider}
    if "retry_after" in exc.details:
        details["retry_after"] = exc.details["retry_after"]
    return Error.from_exception(exc, ErrorCode.PROVIDER_UNAVAILABLE, details)


def named_outage(exc: ProviderUnavailableError, provider: str) -> ProviderUnavailableError:
    """``exc``, named ``provider`` (as the caller that asked it knows it) when it names no
    provider itself: the operator reads which provider failed rather than "unknown"."""
    if not exc.details.get("provider"):
        exc.details["provider"] = provider
    return exc


async def outage_named_by(provider: str, call: Awaitable[R]) -> R:
    """What ``call`` (a coroutine of a provider) gives; an outage it raises goes on
    ``named_outage`` by ``provider``."""
    try:
        return await call
    except ProviderUnavailableError as exc:
        named_outage(exc, provider)
        raise


def raise_if_unavailable(result: Result[Any] | AuthenticationResult) -> None:
    """Raise ``ProviderUnavailableError`` when ``result`` failed because a provider could not
    be reached (``PROVIDER_UNAVAILABLE``), naming that provider; return otherwise."""
    if result.is_err and result.error.code is ErrorCode.PROVIDER_UNAVAILABLE:
        outage = ProviderUnavailableError(
            result.error.message, provider=result.error.details.get("provider")
        )
        if "retry_after" in result.error.details:
            outage.details["retry_after"] = result.error.details["retry_after"]
        raise outage
