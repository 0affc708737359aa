"""Error texts fit for the terminal: no input values of refused settings, no passwords."""

from __future__ import annotations

import os
from collections.abc import Iterator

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


# SQLSTATEs (the same on every PostgreSQL release, unlike the server's words) of a statement
# the server stopped at one of its own limits, and the setting that holds each: query_canceled
# (statement_timeout; an operator's cancel is told apart by the server's words shown with it)
# and lock_not_available (lock_timeout, or a lock asked for without waiting).
_LIMIT_OF = {"57014": "statement_timeout", "55P03": "lock_timeout"}
_LIMIT_ADVICE = {
    "statement_timeout": "the server cancels a statement that runs past its statement_timeout",
    "lock_timeout": (
        "the server gives up a statement that waits past its lock_timeout for a lock another"
        " session holds (end that session or wait for it)"
    ),
    "idle_session_timeout": (
        "the server ended the session under the command (an administrator, a restart, or the"
        " session idle past its idle_session_timeout)"
    ),
}


def _chain(error: BaseException) -> Iterator[BaseException]:
    """``error``, what it wraps (a toolkit's ``orig``) and its causes, each once."""
    seen: set[int] = set()
    waiting: list[BaseException] = [error]
    while waiting:
        current = waiting.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        for inner in (getattr(current, "orig", None), current.__cause__, current.__context__):
            if isinstance(inner, BaseException):
                waiting.append(inner)


def _sqlstate(error: BaseException) -> str | None:
    """The SQLSTATE the server gave for the failure (psycopg2 calls it ``pgcode``)."""
    for current in _chain(error):
        for name in ("sqlstate", "pgcode"):
            code = getattr(current, name, None)
            if isinstance(code, str) and code:
                return code
    return None


def _ended_midway(error: BaseException) -> bool:
    """Whether a connection the command had opened ended under a statement: the migrations'
    (the toolkit's error of a statement, its connection invalidated) or the store's (its
    outage of a lost connection, never one that could not be opened)."""
    try:
        from sqlalchemy.exc import DBAPIError

        from kavex.providers.native.reachability import connection_ended
    except ImportError:
        return False
    return any(
        (
            isinstance(current, DBAPIError)
            and current.connection_invalidated
            and current.statement is not None
        )
        or (isinstance(current, ProviderUnavailableError) and connection_ended(current))
        for current in _chain(error)
    )


def server_limit(error: BaseException) -> str | None:
    """The server's setting that ended the command's work on a database it reached: a
    statement stopped at ``statement_timeout`` or ``lock_timeout``, or the session ended
    under a statement (named by ``idle_session_timeout``, one cause of it); None otherwise."""
    code = _sqlstate(error)
    if code in _LIMIT_OF:
        return _LIMIT_OF[code]
    return "idle_session_timeout" if _ended_midway(error) else None


def limit_advice(setting: str, error: BaseException) -> str:
    """What the server did at ``setting`` (``server_limit``) to the command's statement that
    failed with ``error``, and how to lift it. The store's own driver reads no PGOPTIONS, and
    sets its own statement_timeout for each session, above the database's and the role's."""
    store = any(isinstance(current, ProviderUnavailableError) for current in _chain(error))
    if store and setting == "statement_timeout":
        return (
            "the store cancels a statement that runs past its own statement_timeout"
            " (NativeConfig.statement_timeout), waits for locks included: another session may"
            " hold a lock the command needs"
        )
    where = (
        f"where the database or the role sets it (ALTER DATABASE or ALTER ROLE ... RESET {setting})"
    )
    if store:
        return f"{_LIMIT_ADVICE[setting]}; raise it {where}"
    return f"{_LIMIT_ADVICE[setting]}; raise it for this command (PGOPTIONS='-c {setting}=0') or {where}"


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
