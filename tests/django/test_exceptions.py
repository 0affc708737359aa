from __future__ import annotations

import json
import logging
from typing import Any

import pytest
from django.test import RequestFactory, override_settings
from rest_framework import exceptions as drf
from rest_framework.response import Response

from kavex.core.exceptions import (
    AccountTemporarilyLockedError,
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    InvalidCredentialsError,
    InvalidTokenError,
    KavexError,
    MFAError,
    MFARequiredError,
    MFAVerificationError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderError,
    ProviderUnavailableError,
    RateLimitExceededError,
    SessionError,
    SessionExpiredError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.django.exceptions import (
    KavexExceptionMiddleware,
    convert_to_drf_exception,
    kavex_drf_exception_handler,
    kavex_exception_to_http_status,
    kavex_exception_to_json_response,
)

LOGGER = "kavex.django.exceptions"


@pytest.mark.parametrize(
    ("exc", "status", "drf_class"),
    [
        (InvalidCredentialsError(), 401, drf.AuthenticationFailed),
        (InvalidTokenError(), 401, drf.AuthenticationFailed),
        (SessionExpiredError(), 401, drf.AuthenticationFailed),
        (MFARequiredError(challenge_id="c-1"), 401, drf.AuthenticationFailed),
        (RateLimitExceededError(), 429, drf.Throttled),
        (AccountTemporarilyLockedError(wait_seconds=5), 401, drf.AuthenticationFailed),
        (AuthenticationError("no"), 401, drf.AuthenticationFailed),
        (PermissionDeniedError(), 403, drf.PermissionDenied),
        (AuthorizationError(), 403, drf.PermissionDenied),
        (UserNotFoundError(), 404, drf.NotFound),
        (ValidationError(), 400, drf.ValidationError),
        (ConfigurationError(), 500, drf.APIException),
        (ProviderUnavailableError(), 503, drf.APIException),
        (SessionError(), 500, drf.APIException),
        (MFAError(), 500, drf.APIException),
        (MFAVerificationError(), 500, drf.APIException),
        (ProviderError(), 500, drf.APIException),
        (UserAlreadyExistsError("taken"), 500, drf.APIException),
        (OrganizationNotFoundError("gone"), 500, drf.APIException),
        (KavexError("bare"), 500, drf.APIException),
    ],
)
def test_each_exception_has_its_status_and_framework_exception(
    exc: KavexError, status: int, drf_class: type
) -> None:
    assert kavex_exception_to_http_status(exc) == status
    response = kavex_exception_to_json_response(exc)
    assert response.status_code == status
    assert response.has_header("WWW-Authenticate") is (status == 401)
    assert not response.has_header("Retry-After")
    converted = convert_to_drf_exception(exc)
    assert type(converted) is drf_class
    # The framework answers with the same status as plain views: an outage is a 503 there too.
    assert converted.status_code == status  # type: ignore[attr-defined]


def body(exc: KavexError) -> Any:
    return json.loads(kavex_exception_to_json_response(exc).content)


def test_client_errors_carry_code_message_and_details() -> None:
    response = kavex_exception_to_json_response(InvalidTokenError(), RequestFactory().get("/"))
    assert response.content == b'{"error": "invalid_token", "message": "Invalid token"}'
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert body(RateLimitExceededError(wait_seconds=30)) == {
        "error": "rate_limit_exceeded",
        "message": "Rate limit exceeded. Please try again later.",
        "details": {"wait_seconds": 30},
    }
    assert "details" not in body(RateLimitExceededError())
    assert body(AuthenticationError("no", error_code="")) == {"error": "error", "message": "no"}


@pytest.mark.parametrize(
    ("exc", "message"),
    [
        (ConfigurationError("KAVEX_SECRET_KEY unset on db-7"), "Internal server error"),
        (KavexError("pool of 10.0.0.3 exhausted", details={"host": "10.0.0.3"}), None),
        (ProviderUnavailableError("Keycloak at 10.0.0.3 down"), "Service temporarily unavailable"),
    ],
)
def test_server_errors_carry_a_generic_message_and_log_their_own(
    exc: KavexError, message: str | None, caplog: pytest.LogCaptureFixture
) -> None:
    caplog.set_level(logging.ERROR, LOGGER)
    answered = body(exc)
    assert answered == {
        "error": exc.error_code or "error",
        "message": message or answered["message"],
    }
    assert answered["message"] in ("Internal server error", "Service temporarily unavailable")
    assert exc.message in caplog.text
    # The REST framework's views answer a server error with the same body, and the code also
    # under "error_code", as in their other answers.
    framework = convert_to_drf_exception(exc).detail  # type: ignore[attr-defined]
    code = {"error_code": exc.error_code} if exc.error_code else {}
    assert framework == {**answered, **code}


def test_the_framework_detail_carries_code_and_details_under_their_keys() -> None:
    converted = convert_to_drf_exception(InvalidTokenError())
    assert converted.detail == {"message": "Invalid token", "error_code": "invalid_token"}  # type: ignore[attr-defined]
    denied = convert_to_drf_exception(PermissionDeniedError(permission="a:b"))
    assert denied.detail["details"] == {"permission": "a:b"}  # type: ignore[attr-defined]
    assert convert_to_drf_exception(KavexError("x", error_code="")).detail == {  # type: ignore[attr-defined]
        "error": "error",
        "message": "Internal server error",
    }


@pytest.mark.parametrize(("wait", "expected"), [(30, 30), (None, None)])
def test_a_rate_limit_becomes_throttled_with_its_wait(wait: int | None, expected: Any) -> None:
    exc = RateLimitExceededError(wait_seconds=wait)
    throttled = convert_to_drf_exception(exc)
    assert isinstance(throttled, drf.Throttled)
    assert throttled.wait == expected
    assert str(throttled.detail).startswith("Rate limit exceeded. Please try again later.")
    assert throttled.kavex_detail["error_code"] == "rate_limit_exceeded"  # type: ignore[attr-defined]


def test_the_framework_handler_converts_library_exceptions_only() -> None:
    answered = kavex_drf_exception_handler(PermissionDeniedError(), {})
    assert isinstance(answered, Response) and answered.status_code == 403
    assert answered.data["error_code"] == "permission_denied"
    own = kavex_drf_exception_handler(drf.NotAuthenticated(), {})
    assert own.status_code == 401 and own.data == {
        "detail": "Authentication credentials were not provided."
    }
    assert kavex_drf_exception_handler(ValueError("x"), {}) is None


def test_without_the_framework_conversion_names_the_extra(monkeypatch: pytest.MonkeyPatch) -> None:
    import sys

    monkeypatch.setitem(sys.modules, "rest_framework", None)
    monkeypatch.setitem(sys.modules, "rest_framework.views", None)
    with pytest.raises(ImportError, match=r"pip install kavex\[drf\]") as raised:
        convert_to_drf_exception(InvalidTokenError())
    assert isinstance(raised.value.__cause__, ImportError)
    assert kavex_drf_exception_handler(InvalidTokenError(), {}) is None


def test_the_middleware_answers_library_exceptions_only() -> None:
    request = RequestFactory().get("/")
    middleware = KavexExceptionMiddleware(lambda r: "response")
    assert middleware(request) == "response"
    answered = middleware.process_exception(request, PermissionDeniedError())
    assert answered is not None and answered.status_code == 403
    assert middleware.process_exception(request, ValueError("x")) is None


@pytest.mark.parametrize("handler", ["asgi", "wsgi"])
def test_the_settings_middlewares_serve_either_server_without_adapting(
    handler: str, caplog: pytest.LogCaptureFixture
) -> None:
    # With DEBUG on, Django logs each middleware it has to wrap for the other kind of chain:
    # a thread to run a synchronous one under an ASGI server, one more to run the rest from.
    from django.core.handlers.asgi import ASGIHandler
    from django.core.handlers.wsgi import WSGIHandler

    with override_settings(DEBUG=True), caplog.at_level(logging.DEBUG, logger="django.request"):
        ASGIHandler() if handler == "asgi" else WSGIHandler()
    assert [r.getMessage() for r in caplog.records if "adapted" in r.getMessage()] == []
