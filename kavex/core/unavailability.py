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
from collections.abc import Awaitable, Callable
from functools import wraps
from typing import Any, ParamSpec, TypeVar

from kavex.core.exceptions import ProviderError, ProviderUnavailableError
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result

__all__ = [
    "UNAVAILABLE_MESSAGE",
    "AnswerObject",
    "answered_malformed",
    "answered_unavailable",
    "answers_unavailable",
    "from_same_answer",
    "got_no_answer",
    "log_unavailable",
    "named_outage",
    "outage_error",
    "outage_named_by",
    "raise_if_unavailable",
    "read_from_answer",
    "refused_credentials",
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


def log_unavailable(log: logging.Logger, exc: ProviderUnavailableError) -> None:
    """The operator's line: which provider failed, and its own (secret-free) words."""
    log.error("Provider '%s' unreachable, answered 503: %s", exc.provider, exc.message)


def outage_error(exc: ProviderUnavailableError) -> Error:
    """The error an operation that answers with a ``Result`` gives for an outage it met:
    ``PROVIDER_UNAVAILABLE`` naming the provider, which no caller may take for a refusal."""
    return Error.from_exception(exc, ErrorCode.PROVIDER_UNAVAILABLE, {"provider": exc.provider})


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
        raise ProviderUnavailableError(
            result.error.message, provider=result.error.details.get("provider")
        )
