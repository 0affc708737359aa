"""Which failures of the native store mean "the database cannot serve now".

Every road ends in ``ProviderUnavailableError``: a connection that cannot be opened (refused,
timed out, the server starting up, shutting down or in recovery, no connection slot left), a
connection lost under a statement, a statement stopped at its time limit
(``statement_timeout``) and a wait for a connection of a used-up pool that outlasts
``pool_timeout``. The driver's error is recognised whatever wraps it: the toolkit's exception,
its adapter of the driver's, or the driver's own; by its SQLSTATE, which is the same on every
PostgreSQL release, never by its words. Every native operation runs on the one engine, so
none can take an outage for a missing row or a refused credential; the schema bootstrap,
which runs on its own driver, asks the engine (``raise_if_unreachable``) before it starts and
when it fails. Other database errors keep their own form.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from sqlalchemy import event, text
from sqlalchemy.engine import Dialect, ExceptionContext
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlalchemy.pool import AsyncAdaptedQueuePool, ConnectionPoolEntry

from kavex.core.exceptions import ProviderUnavailableError

__all__ = [
    "BoundedWaitPool",
    "outage_of",
    "pool_used_up",
    "raise_if_unreachable",
    "watch_reachability",
]

PROVIDER_NAME = "postgresql"

# SQLSTATEs of a server that takes no connection now or has dropped one: the whole class of
# connection exceptions, an administrator's or a crash's shutdown, a server starting up or
# shutting down or in recovery ("cannot connect now"), no connection slot left.
_CONNECTION_EXCEPTION_CLASS = "08"
_NOT_NOW = frozenset({"57P01", "57P02", "57P03", "53300"})
# query_canceled: the statement reached statement_timeout (or an operator cancelled it).
_CANCELED = "57014"

_LOST = "the connection was lost"
_NOT_OPENED = "no connection could be opened"
_TOO_SLOW = "a statement ran past its time limit (statement_timeout)"
_POOL_USED_UP = "no connection of the pool came free within pool_timeout"


def _unreachable(what: str, cause: BaseException) -> ProviderUnavailableError:
    # The kind of failure only: a driver's text may quote the host, user or URL.
    return ProviderUnavailableError(
        f"The PostgreSQL store cannot serve now: {what} ({type(cause).__name__})",
        provider=PROVIDER_NAME,
    )


def _wrapped(error: BaseException) -> Iterator[BaseException]:
    """``error`` and every error it wraps: the toolkit's ``orig`` and the causes. (Not the
    contexts: an error raised while another was handled is not made of that one.)"""
    seen: set[int] = set()
    pending: list[BaseException] = [error]
    while pending:
        current = pending.pop()
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        for inner in (getattr(current, "orig", None), current.__cause__):
            if isinstance(inner, BaseException):
                pending.append(inner)


def _outage_kind(error: BaseException) -> str | None:
    """``_TOO_SLOW``, ``_LOST`` for every other outage, or None for an error that is none."""
    for current in _wrapped(error):
        if isinstance(current, OSError):  # refused, reset, unreachable host, no answer in time
            return _LOST
        sqlstate = getattr(current, "sqlstate", None)
        if not isinstance(sqlstate, str):
            continue
        if sqlstate.startswith(_CONNECTION_EXCEPTION_CLASS) or sqlstate in _NOT_NOW:
            return _LOST
        if sqlstate == _CANCELED:
            return _TOO_SLOW
    return None


def outage_of(error: BaseException) -> ProviderUnavailableError | None:
    """The outage that an error of a statement stands for, raised by the driver or the
    toolkit, or None when it is no outage (a refused statement or value)."""
    kind = _outage_kind(error)
    return None if kind is None else _unreachable(kind, error)


def _connect(dialect: Dialect, record: Any, cargs: Any, cparams: Any) -> Any:
    try:
        return dialect.connect(*cargs, **cparams)
    except Exception as exc:
        # A refused login of the database user or a missing database stays what it is.
        if _outage_kind(exc) is None:
            raise
        raise _unreachable(_NOT_OPENED, exc) from exc


def _statement_failed(context: ExceptionContext) -> None:
    error = context.original_exception
    if not isinstance(error, Exception):
        # The caller's own end (a cancelled task, an interrupt) passes on as it is; the pool
        # discards the connection it stopped midway all the same.
        return
    outage = outage_of(error)
    if outage is None and context.is_disconnect:
        outage = _unreachable(_LOST, error)
    if outage is not None:
        # Raised from here, the pool still discards a broken connection first.
        raise outage from error


def pool_used_up(cause: BaseException) -> ProviderUnavailableError:
    """The outage of a wait for a connection that outlasted ``pool_timeout``."""
    return _unreachable(_POOL_USED_UP, cause)


class BoundedWaitPool(AsyncAdaptedQueuePool):
    """The engine's pool: a wait for a connection that outlasts ``pool_timeout`` because
    every one is in use is an outage, not a failure of the caller's."""

    def _do_get(self) -> ConnectionPoolEntry:
        try:
            return super()._do_get()
        except PoolTimeoutError as exc:
            raise pool_used_up(exc) from exc


def watch_reachability(engine: AsyncEngine) -> None:
    """Have ``engine`` raise ``ProviderUnavailableError`` for a database that cannot serve."""
    event.listen(engine.sync_engine, "do_connect", _connect)
    event.listen(engine.sync_engine, "handle_error", _statement_failed)


async def raise_if_unreachable(engine: AsyncEngine) -> None:
    """Raise ``ProviderUnavailableError`` when the database of a watched ``engine`` cannot be
    reached now; return when it answers.

    For work that goes around the engine, such as the psycopg2 migration runner: that driver
    names an unreachable server in words only, so the engine's own connection decides.
    """
    async with engine.connect() as connection:
        await connection.execute(text("SELECT 1"))
