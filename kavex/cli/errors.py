"""Error texts fit for the terminal: no input values of refused settings, no passwords."""

from __future__ import annotations

import os

from pydantic import ValidationError
from pydantic_core import ErrorDetails

from kavex.core.exceptions import ProviderUnavailableError

REDACTED = "[REDACTED]"


# pydantic's prefix of a validator's own message: noise on a terminal.
_VALUE_ERROR_PREFIX = "Value error, "


def _issue(error: ErrorDetails) -> str:
    location = ".".join(str(part) for part in error["loc"])
    message = error["msg"].removeprefix(_VALUE_ERROR_PREFIX)
    return f"{location}: {message}" if location else message


def _driver_error(error: BaseException) -> BaseException:
    """The driver's own error inside the toolkit's wrapper: the wrapper's text adds the
    statement, the driver's module name and a link."""
    try:
        from sqlalchemy.exc import DBAPIError

        from kavex.providers.native.integrity import wrapped_driver_error
    except ImportError:
        return error
    if isinstance(error, ProviderUnavailableError):
        # The outage names only the kind of failure; the terminal shows the driver's words.
        error = _first_dbapi_error(error, DBAPIError) or error.__cause__ or error
    if isinstance(error, DBAPIError) and isinstance(error.orig, BaseException):
        # An asynchronous driver's error comes adapted, its text prefixed on some releases.
        return wrapped_driver_error(error.orig) or error.orig
    return error


def _first_dbapi_error(error: BaseException, kind: type[BaseException]) -> BaseException | None:
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        if isinstance(current, kind):
            return current
        current = current.__cause__ or current.__context__
    return None


def timed_out(error: BaseException) -> bool:
    """Whether the failure is a connection that got no answer in time (asyncpg raises
    ``TimeoutError``, libpq says "timeout expired")."""
    driver_error = _driver_error(error)
    return isinstance(driver_error, TimeoutError) or "timeout expired" in str(driver_error)


def no_answer(connect_timeout: float, setting: str) -> str:
    """The words for a database that gave no answer in time, naming what sets the wait."""
    return f"no answer within {connect_timeout:g} s; {setting} sets the wait"


def is_connection_failure(error: BaseException) -> bool:
    """Whether the database could not be reached (refused, unknown host, no answer)."""
    if isinstance(error, ProviderUnavailableError):
        return True
    try:
        from sqlalchemy.exc import InterfaceError, OperationalError
    except ImportError:
        return isinstance(error, OSError)
    return isinstance(error, (OSError, InterfaceError, OperationalError))


def _first_line(text: str) -> str:
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def describe_error(error: BaseException, secret: str | None = None) -> str:
    """The error's text, with a refused setting's value left out and ``secret`` (a key being
    stored) hidden. One line: of a driver's error, its first line.

    No database password needs hiding here: Kavex's own texts show the URL with its password
    already hidden, and the drivers' name the host, port and user, never the password. The
    texts are not rewritten by substring, which would also mask every other copy of a short
    password's characters and so show where they sit in a known sentence."""
    if isinstance(error, ValidationError):
        # The validation error's own text may quote the refused input, a secret among them.
        issues = error.errors(include_input=False, include_url=False, include_context=False)
        text = "; ".join(_issue(issue) for issue in issues)
    else:
        driver_error = _driver_error(error)
        # One line: the drivers' texts go on with hints over several.
        text = _first_line(str(driver_error)) or type(driver_error).__name__
        if isinstance(driver_error, OSError) and driver_error.errno and driver_error.strerror:
            # asyncpg's socket error says where, not what: "[Errno 111] Connect call failed".
            text = f"{os.strerror(driver_error.errno)}: {_first_line(driver_error.strerror)}"
    if secret:
        text = text.replace(secret, REDACTED)
    return text


def shown_database_url(url: str) -> str:
    """The URL as the verbose lines show it: whole, its password as "***"."""
    if not url:
        return "(from secret)"
    from kavex.providers.native.database_url import redact_database_url

    return redact_database_url(url)
