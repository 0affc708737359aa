"""Answers to the exceptions the integration's dependencies raise: 401, 429, 403, 500 and
503, each with a JSON body {"detail": ...}; and the 422 of a request that fails validation,
which quotes no secret the client sent."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from fastapi import Request, status
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse

from kavex.core.challenges import DEFAULT_REALM, challenge_headers, checked_realm
from kavex.core.exceptions import (
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    ProviderError,
    ProviderUnavailableError,
    RateLimitExceededError,
)
from kavex.core.secret_names import names_a_secret
from kavex.core.unavailability import (
    UNAVAILABLE_MESSAGE,
    log_unavailable,
    outage_retry_after,
    retry_after_header,
)

if TYPE_CHECKING:
    from fastapi import FastAPI

logger = logging.getLogger(__name__)

_CONFIGURATION_DETAIL = "Server configuration error."


_REALM_STATE = "kavex_challenge_realm"


def authentication_exception_handler(request: Request, exc: AuthenticationError) -> JSONResponse:
    # The challenge of the refused credential's scheme: a DPoP refusal's, with the nonce to
    # sign again with; an API key's, never Bearer's. The realm is add_exception_handlers'.
    # A caller may hand no request (the handlers are plain functions): the default realm.
    state = getattr(getattr(request, "app", None), "state", None)
    realm = getattr(state, _REALM_STATE, DEFAULT_REALM)
    return JSONResponse(
        status_code=status.HTTP_401_UNAUTHORIZED,
        content={"detail": str(exc)},
        headers=challenge_headers(exc, realm=realm),
    )


def rate_limit_exception_handler(_: Request, exc: RateLimitExceededError) -> JSONResponse:
    headers: dict[str, str] = {}
    wait = exc.details.get("wait_seconds") if exc.details else None
    retry_after = retry_after_header(wait)
    if retry_after is not None:
        headers["Retry-After"] = retry_after
    return JSONResponse(
        status_code=status.HTTP_429_TOO_MANY_REQUESTS,
        content={"detail": str(exc)},
        headers=headers,
    )


def authorization_exception_handler(_: Request, exc: AuthorizationError) -> JSONResponse:
    return JSONResponse(status_code=status.HTTP_403_FORBIDDEN, content={"detail": str(exc)})


def configuration_exception_handler(_: Request, exc: ConfigurationError) -> JSONResponse:
    # The message may name settings or internals: it goes to the log, never to the client.
    # The framework may call a handler on another thread than the one that caught the
    # exception, so its traceback is handed over rather than looked up.
    logger.error("Kavex configuration error while handling request: %s", exc, exc_info=exc)
    return JSONResponse(
        status_code=status.HTTP_500_INTERNAL_SERVER_ERROR,
        content={"detail": _CONFIGURATION_DETAIL},
    )


def provider_error_exception_handler(_: Request, exc: ProviderError) -> JSONResponse:
    # A provider that failed otherwise than by being away (a check the gateway cannot make
    # without a slot, say) is a fault of the server as a configuration fault is: the same 500.
    logger.error("Kavex provider error while handling request: %s", exc, exc_info=exc)
    return JSONResponse(
        status_code=status.HTTP_500_INTERNAL_SERVER_ERROR,
        content={"detail": _CONFIGURATION_DETAIL},
    )


def unavailable_exception_handler(_: Request, exc: ProviderUnavailableError) -> JSONResponse:
    # Every guard's outage ends here: no answer about the credential was had, so neither 401
    # nor 403; the provider's own words go to the log only.
    log_unavailable(logger, exc)
    retry_after = outage_retry_after(exc)
    return JSONResponse(
        status_code=status.HTTP_503_SERVICE_UNAVAILABLE,
        content={"detail": UNAVAILABLE_MESSAGE},
        headers=None if retry_after is None else {"Retry-After": retry_after},
    )


def request_validation_exception_handler(_: Request, exc: RequestValidationError) -> JSONResponse:
    """FastAPI's 422 answer, each error's ``input`` left out where it may hold a secret."""
    return JSONResponse(
        status_code=422,
        content={"detail": jsonable_encoder([_told(error) for error in exc.errors()])},
    )


def _told(error: Any) -> Any:
    """The error without the value the client sent where that may be a secret: that of a
    field named as a secret's (a password, a token, a key), anything that holds other values
    (a missing field's error quotes the whole object around it), and the body itself, which
    is all of it when it could not be read as the route's model (a form-encoded login)."""
    if not isinstance(error, dict) or "input" not in error:
        return error
    location = tuple(error.get("loc") or ())
    if (
        len(location) < 2
        or isinstance(error["input"], dict | list | tuple | set)
        or any(names_a_secret(part) for part in location)
    ):
        return {name: value for name, value in error.items() if name != "input"}
    return error


def add_exception_handlers(app: FastAPI, *, realm: str | None = DEFAULT_REALM) -> None:
    """Install the seven handlers; call once, right after creating the application.

    ``realm`` is the realm every challenge names (``"api"``, as on the Django integration;
    None for none); one a challenge cannot hold raises ``ConfigurationError``."""
    try:
        setattr(app.state, _REALM_STATE, checked_realm(realm))
    except ValueError as exc:
        raise ConfigurationError(f"add_exception_handlers(realm=...): {exc}") from None
    app.add_exception_handler(AuthenticationError, authentication_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(RateLimitExceededError, rate_limit_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(AuthorizationError, authorization_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(ConfigurationError, configuration_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(ProviderError, provider_error_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(ProviderUnavailableError, unavailable_exception_handler)  # type: ignore[arg-type]
    app.add_exception_handler(RequestValidationError, request_validation_exception_handler)  # type: ignore[arg-type]
