"""The library's exceptions as HTTP answers: JSON responses for plain Django views and the
REST framework's own exceptions for its views. A server error, an outage among them, is read
the same way on both: ``{"error", "message"}`` with a generic message, and on the REST
framework also ``"error_code"``, where its client reads the code of every other answer.

Switch the pieces on in settings:

- ``MIDDLEWARE``: ``"kavex.django.exceptions.KavexExceptionMiddleware"``;
- ``REST_FRAMEWORK = {"EXCEPTION_HANDLER": "kavex.django.exceptions.kavex_drf_exception_handler"}``.

A 5xx answer carries a generic message only; the exception's own text goes to the log. A
provider that cannot be reached is answered 503 by every guard: through these mappings, also
when the middleware's check of the request's credential met the outage
(``kavex.django._refusals``).
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from asgiref.sync import iscoroutinefunction, markcoroutinefunction
from django.http import JsonResponse

from kavex.core.challenges import DEFAULT_REALM, challenge_headers
from kavex.core.exceptions import (
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    InvalidCredentialsError,
    InvalidTokenError,
    KavexError,
    MFARequiredError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
    SessionExpiredError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.unavailability import UNAVAILABLE_MESSAGE, log_unavailable, outage_retry_after
from kavex.django.conf import challenge_realm

if TYPE_CHECKING:
    from django.http import HttpRequest

__all__ = [
    "HTTP_400_BAD_REQUEST",
    "HTTP_401_UNAUTHORIZED",
    "HTTP_403_FORBIDDEN",
    "HTTP_404_NOT_FOUND",
    "HTTP_429_TOO_MANY_REQUESTS",
    "HTTP_500_INTERNAL_SERVER_ERROR",
    "HTTP_503_SERVICE_UNAVAILABLE",
    "KavexDRFExceptionHandler",
    "KavexExceptionMiddleware",
    "convert_to_drf_exception",
    "kavex_drf_exception_handler",
    "kavex_exception_to_http_status",
    "kavex_exception_to_json_response",
]

logger = logging.getLogger(__name__)

REALM = DEFAULT_REALM
"""The realm challenges name by default; ``KAVEX['CHALLENGE_REALM']`` sets another."""

HTTP_400_BAD_REQUEST = 400
HTTP_401_UNAUTHORIZED = 401
HTTP_403_FORBIDDEN = 403
HTTP_404_NOT_FOUND = 404
HTTP_429_TOO_MANY_REQUESTS = 429
HTTP_500_INTERNAL_SERVER_ERROR = 500
HTTP_503_SERVICE_UNAVAILABLE = 503

_GENERIC_MESSAGES = {
    HTTP_500_INTERNAL_SERVER_ERROR: "Internal server error",
    HTTP_503_SERVICE_UNAVAILABLE: UNAVAILABLE_MESSAGE,
}
_DRF_MISSING = (
    "Django REST Framework is required for this feature. Install with: pip install kavex[drf]"
)


def kavex_exception_to_http_status(exc: KavexError) -> int:
    """The HTTP status of a library exception; subclasses before their parents."""
    status_map: dict[type[KavexError], int] = {
        InvalidCredentialsError: HTTP_401_UNAUTHORIZED,
        InvalidTokenError: HTTP_401_UNAUTHORIZED,
        SessionExpiredError: HTTP_401_UNAUTHORIZED,
        MFARequiredError: HTTP_401_UNAUTHORIZED,
        RateLimitExceededError: HTTP_429_TOO_MANY_REQUESTS,
        AuthenticationError: HTTP_401_UNAUTHORIZED,
        PermissionDeniedError: HTTP_403_FORBIDDEN,
        AuthorizationError: HTTP_403_FORBIDDEN,
        UserNotFoundError: HTTP_404_NOT_FOUND,
        ValidationError: HTTP_400_BAD_REQUEST,
        ConfigurationError: HTTP_500_INTERNAL_SERVER_ERROR,
        ProviderUnavailableError: HTTP_503_SERVICE_UNAVAILABLE,
    }
    for exc_class, status in status_map.items():
        if isinstance(exc, exc_class):
            return status
    return HTTP_500_INTERNAL_SERVER_ERROR


def _public_message(exc: KavexError, status: int) -> str | None:
    """The generic text that replaces a server error's own message, or None for client
    errors, whose message is meant for the caller. The replaced text is logged."""
    if status < HTTP_500_INTERNAL_SERVER_ERROR:
        return None
    if isinstance(exc, ProviderUnavailableError):
        log_unavailable(logger, exc)
    else:
        # A fault of the server's own with its traceback (and its cause's: the failure a check
        # met), as FastAPI's handlers log it: the kind alone does not tell an operator where
        # it is. A fault of set-up says in its text which setting to mend: that alone.
        told = isinstance(exc, ConfigurationError)
        logger.error(
            "Kavex error answered with status %s: %s: %s",
            status,
            type(exc).__name__,
            exc.message,
            exc_info=None if told else exc,
        )
    return _GENERIC_MESSAGES.get(status, _GENERIC_MESSAGES[HTTP_500_INTERNAL_SERVER_ERROR])


def _error_body(exc: KavexError, status: int) -> dict[str, Any]:
    """``{"error", "message"[, "details"]}``; a server error's message is the generic one,
    without details."""
    generic = _public_message(exc, status)
    body: dict[str, Any] = {"error": exc.error_code or "error", "message": generic or exc.message}
    if exc.details and generic is None:
        body["details"] = exc.details
    return body


def kavex_exception_to_json_response(
    exc: KavexError, request: HttpRequest | None = None
) -> JsonResponse:
    """``{"error", "message"[, "details"]}`` with the exception's status; a 401 also carries
    ``WWW-Authenticate``."""
    status = kavex_exception_to_http_status(exc)
    response = JsonResponse(_error_body(exc, status), status=status)
    if status == HTTP_401_UNAUTHORIZED:
        for name, value in _refusal_headers(exc).items():
            response[name] = value
    if isinstance(exc, ProviderUnavailableError) and (wait := outage_retry_after(exc)):
        response["Retry-After"] = wait
    return response


def _refusal_headers(exc: KavexError) -> dict[str, str]:
    """The headers of a 401 answering ``exc``: the challenge of the refused credential's
    scheme, a DPoP refusal's with the nonce to sign again with, an API key's never Bearer's."""
    refusal = exc if isinstance(exc, AuthenticationError) else AuthenticationError()
    return challenge_headers(refusal, realm=challenge_realm())


def convert_to_drf_exception(exc: KavexError) -> Exception:
    """The REST framework exception that answers ``exc``, returned, not raised."""
    try:
        from rest_framework import exceptions
    except ImportError as error:
        raise ImportError(_DRF_MISSING) from error
    detail: dict[str, Any] = {"message": exc.message}
    if exc.error_code:
        detail["error_code"] = exc.error_code
    if exc.details:
        detail["details"] = exc.details
    if isinstance(exc, RateLimitExceededError):
        wait = exc.details.get("wait_seconds") if exc.details else None
        throttled = exceptions.Throttled(wait=wait, detail=exc.message)
        throttled.kavex_detail = detail
        return throttled
    if isinstance(exc, MFARequiredError | SessionExpiredError | AuthenticationError):
        failed = exceptions.AuthenticationFailed(detail)
        # The framework would answer with its first authentication class's challenge instead.
        failed.kavex_headers = _refusal_headers(exc)
        return failed
    if isinstance(exc, AuthorizationError):
        return exceptions.PermissionDenied(detail)
    if isinstance(exc, UserNotFoundError):
        return exceptions.NotFound(detail)
    if isinstance(exc, ValidationError):
        return exceptions.ValidationError(detail)
    # A server error, an outage among them, has the plain views' body, so a client reads it
    # the same from every Django road, and keeps the framework's "error_code" beside it.
    status = kavex_exception_to_http_status(exc)
    body = _error_body(exc, status)
    if exc.error_code:
        body["error_code"] = exc.error_code
    server_error = exceptions.APIException(body)
    server_error.status_code = status
    if isinstance(exc, ProviderUnavailableError) and (wait := outage_retry_after(exc)):
        server_error.wait = int(wait)  # the handler answers it with Retry-After
    return server_error


def kavex_drf_exception_handler(exc: Exception, context: dict[str, Any]) -> Any:
    """``EXCEPTION_HANDLER`` of the REST framework: library exceptions converted, then the
    framework's standard handler, whose 401 keeps the challenge and the ``DPoP-Nonce`` of the
    refusal raised; None when the framework is missing."""
    try:
        from rest_framework.views import exception_handler
    except ImportError:
        return None
    if isinstance(exc, KavexError):
        exc = convert_to_drf_exception(exc)
    headers = getattr(exc, "kavex_headers", None)
    if headers:
        # A view without authentication classes has its refusals turned into 403, for want
        # of a challenge: this refusal has its own.
        exc.status_code = HTTP_401_UNAUTHORIZED  # type: ignore[attr-defined]
    response = exception_handler(exc, context)
    if response is not None and headers:
        for name, value in headers.items():
            response[name] = value
    return response


class KavexExceptionMiddleware:
    """Answers every library exception a view raises with its JSON error response.

    It serves either kind of chain as it is: under an ASGI server Django then needs no
    thread to run it in, nor one to run the middlewares inside it from."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Any) -> None:
        self.get_response = get_response
        if iscoroutinefunction(get_response):
            markcoroutinefunction(self)

    def __call__(self, request: HttpRequest) -> Any:
        return self.get_response(request)  # a coroutine in an asynchronous chain

    def process_exception(self, request: HttpRequest, exception: Exception) -> JsonResponse | None:
        if isinstance(exception, KavexError):
            return kavex_exception_to_json_response(exception, request)
        return None


class KavexDRFExceptionHandler:
    """Install the REST framework handler with::

    REST_FRAMEWORK = {
        "EXCEPTION_HANDLER": "kavex.django.exceptions.kavex_drf_exception_handler",
    }
    """
