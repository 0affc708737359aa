"""Which failures of the native store mean "the database cannot serve now".

Every road ends in ``ProviderUnavailableError``: a connection that cannot be opened (refused,
timed out, the server starting up, shutting down or in recovery, no connection slot left), a
connection lost under a statement, a statement stopped at its time limit
(``statement_timeout``), a statement that got no answer within the client's own limit
(``statement_limit``: a network that holds the bytes, say) and a wait for a connection of a
used-up pool that outlasts ``pool_timeout``. The driver's error is recognised whatever wraps
it: the toolkit's exception, its adapter of the driver's, or the driver's own; by its
SQLSTATE, which is the same on every PostgreSQL release, never by its words. Every native operation runs on the one engine, so
none can take an outage for a missing row or a refused credential; the schema bootstrap,
which runs on its own driver, asks the engine (``raise_if_unreachable``) before it starts and
when it fails. Other database errors keep their own form.

Every wait is bounded twice: by its own setting, and within a web request by the request's one
deadline (``kavex.core.request_deadline``), so that a pool wait, a new connection and the
statements of the request's checks together take about one time-out. A connection the server
or the network ended while it sat in the pool is renewed at its check-out, not handed out, and
one a statement found broken, or left without an answer, is discarded with the whole pool's
older connections, as the toolkit does for a lost connection. A connection thrown away is
dropped at once, without a farewell to a server the network may no longer reach. A wait that
ran out opens the engine's circuit (``circuit``): for a few seconds its later uses answer at
once, rather than each waiting out its own bound.
"""

from __future__ import annotations

import socket
import weakref
from collections.abc import Iterator
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any

import asyncpg
from sqlalchemy import event, text
from sqlalchemy.engine import Dialect, Engine, ExceptionContext
from sqlalchemy.exc import TimeoutError as PoolTimeoutError
from sqlalchemy.ext.asyncio import AsyncEngine
from sqlalchemy.pool import AsyncAdaptedQueuePool, ConnectionPoolEntry

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.request_deadline import wait_limit
from kavex.providers.native.circuit import Circuit

__all__ = [
    "BoundedWaitPool",
    "TimeLimits",
    "connection_broke",
    "out_of_time",
    "outage_of",
    "pool_used_up",
    "raise_if_unreachable",
    "refuse_while_open",
    "time_limits",
    "waited_in_vain",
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
_NO_ANSWER = "a statement got no answer within its time limit"
_OUT_OF_TIME = "the request's time for the database ran out"
_CIRCUIT_OPEN = "a wait for it ran out moments ago; none is made again for a few seconds"

# The client's own limit on a statement lies this far beyond the server's statement_timeout,
# so that the server, whose refusal leaves the connection sound, normally stops it first.
STATEMENT_LIMIT_MARGIN = 1.0

# Keepalive probes on every connection, so that a peer gone without a word (a partition, a
# host powered off) is noticed on an idle connection too: after 10 s of silence, every 5 s,
# given up after 3 unanswered.
_KEEPALIVE = {"TCP_KEEPIDLE": 10, "TCP_KEEPINTVL": 5, "TCP_KEEPCNT": 3}


@dataclass(frozen=True)
class TimeLimits:
    """How long an engine's waits may take, in seconds (None: no limit of the store's own)."""

    connect: float | None
    pool: float
    statement: float | None
    # One per engine, made with its limits: whether its waits are made at all now.
    circuit: Circuit = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        # A trial of the database takes at most the waits of one use, one after the other.
        trial = self.pool + (self.connect or 0.0) + (self.statement_limit or 0.0)
        object.__setattr__(self, "circuit", Circuit(trial))

    # Asked at every statement: worked out once.
    @cached_property
    def statement_limit(self) -> float | None:
        """The client's limit on a statement: a little above the server's."""
        return None if self.statement is None else self.statement + STATEMENT_LIMIT_MARGIN

    @cached_property
    def budget(self) -> float:
        """What one request may wait in all: about the longest single wait."""
        return max(self.pool, self.connect or 0.0, self.statement_limit or 0.0)

    def wait(self, limit: float) -> float:
        """``limit``, within the current request's deadline."""
        return wait_limit(limit, self.budget)


_LIMITS: weakref.WeakKeyDictionary[Any, TimeLimits] = weakref.WeakKeyDictionary()


def time_limits(engine: Engine) -> TimeLimits | None:
    """The limits ``watch_reachability`` set on ``engine`` (the async engine's sync one)."""
    return _LIMITS.get(engine)


class _NotOpened(ProviderUnavailableError):
    """No connection could be opened: tried again, it would only wait again."""


def _unreachable(
    what: str, cause: BaseException, kind: type[ProviderUnavailableError] = ProviderUnavailableError
) -> ProviderUnavailableError:
    # The kind of failure only: a driver's text may quote the host, user or URL.
    return kind(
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
    """``_TOO_SLOW``, ``_NO_ANSWER``, ``_LOST`` for every other outage, or None for an error
    that is none."""
    for current in _wrapped(error):
        if isinstance(current, TimeoutError):  # the client's own limit on a statement
            return _NO_ANSWER
        # Refused, reset, unreachable host; a connection the driver found in a state no
        # statement can follow (the server's farewell half read, say).
        if isinstance(current, OSError | asyncpg.InternalClientError):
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


def connection_lost(error: BaseException) -> bool:
    """Whether a statement's error means its connection was ended (by the server, the
    network or a state no statement can follow) before an answer: another connection may
    serve it."""
    return not isinstance(error, _NotOpened) and _outage_kind(error) == _LOST


def connection_broke(error: BaseException) -> bool:
    """Whether a statement's error means its connection is of no more use: lost, ended by
    the server (terminated, closed while idle, shut down) or without an answer; a statement
    the server stopped at its time limit leaves the connection sound."""
    return _outage_kind(error) in (_LOST, _NO_ANSWER)


def waited_in_vain(limits: TimeLimits | None, error: BaseException) -> None:
    """Open the circuit of ``limits`` when ``error`` is a wait for the database that ran out
    (a statement without an answer, a connection not opened in time), at its whole limit."""
    if limits is not None and _outage_kind(error) == _NO_ANSWER:
        limits.circuit.timed_out()


def refuse_while_open(limits: TimeLimits | None) -> None:
    """Raise ``ProviderUnavailableError`` at once while the circuit of ``limits`` is open, its
    wait until the next trial in ``details["retry_after"]``."""
    wait = None if limits is None else limits.circuit.check()
    if wait is not None:
        outage = ProviderUnavailableError(
            f"The PostgreSQL store cannot serve now: {_CIRCUIT_OPEN}", provider=PROVIDER_NAME
        )
        outage.details["retry_after"] = wait
        raise outage


def out_of_time() -> ProviderUnavailableError:
    """The outage of a request whose waits have used up its deadline."""
    return _unreachable(_OUT_OF_TIME, TimeoutError())


def _connecting(limits: TimeLimits, *, ask_circuit: bool) -> Any:
    # ``ask_circuit``: for an engine without a ``BoundedWaitPool``, whose check-out asks it.
    def connect(dialect: Dialect, record: Any, cargs: Any, cparams: Any) -> Any:
        if ask_circuit:
            refuse_while_open(limits)
        full_wait = True  # a wait the request's deadline cut short says nothing of the database
        if limits.connect is not None:
            seconds = limits.wait(limits.connect)
            if seconds <= 0:
                raise out_of_time()
            full_wait = seconds >= limits.connect
            cparams = {**cparams, "timeout": seconds}
        try:
            connection = dialect.connect(*cargs, **cparams)
        except Exception as exc:
            # A refused login of the database user or a missing database stays what it is.
            if _outage_kind(exc) is None:
                raise
            if full_wait:
                waited_in_vain(limits, exc)
            raise _unreachable(_NOT_OPENED, exc, _NotOpened) from exc
        limits.circuit.answered()
        _keep_alive(connection)
        return connection

    return connect


def _keep_alive(connection: Any) -> None:
    sock = connection.driver_connection._transport.get_extra_info("socket")
    if sock is None or sock.family == socket.AF_UNIX:
        return
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    for name, value in _KEEPALIVE.items():
        if hasattr(socket, name):  # Linux names; other systems keep their own defaults
            sock.setsockopt(socket.IPPROTO_TCP, getattr(socket, name), value)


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
        if context.engine is not None:
            waited_in_vain(time_limits(context.engine), error)
        if connection_broke(error):
            # The driver may still call it open: a statement without an answer, or a state
            # no statement can follow. Discarded, with the pool's older connections.
            context.is_disconnect = True
        # Raised from here, the pool still discards a broken connection first.
        raise outage from error


def pool_used_up(cause: BaseException) -> ProviderUnavailableError:
    """The outage of a wait for a connection that outlasted ``pool_timeout``."""
    return _unreachable(_POOL_USED_UP, cause)


class BoundedWaitPool(AsyncAdaptedQueuePool):
    """The engine's pool: a wait for a connection that outlasts ``pool_timeout`` because
    every one is in use is an outage, not a failure of the caller's; within a request, the
    wait ends by the request's deadline too."""

    limits: TimeLimits | None = None

    # Its records stay the database library's, under the name of the pool it extends, so that
    # whatever holds that library's loggers quiet (the command line does) holds these too.
    _sqla_logger_namespace = "sqlalchemy.pool.impl.AsyncAdaptedQueuePool"

    # The toolkit's pool reads its wait from here at each check-out.
    @property
    def _timeout(self) -> float:
        limits = self.limits
        return self._pool_timeout if limits is None else limits.wait(self._pool_timeout)

    @_timeout.setter
    def _timeout(self, seconds: float) -> None:
        self._pool_timeout = seconds

    def recreate(self) -> BoundedWaitPool:
        pool: BoundedWaitPool = super().recreate()  # type: ignore[assignment]
        pool._timeout = self._pool_timeout  # the setting, not what a request had left of it
        pool.limits = self.limits
        return pool

    def _do_get(self) -> ConnectionPoolEntry:
        refuse_while_open(self.limits)
        try:
            return super()._do_get()
        except PoolTimeoutError as exc:
            raise pool_used_up(exc) from exc

    # Where the toolkit closes every connection it throws away (invalidated, or recycled as
    # older than one that broke); a plain close, its own, keeps its farewell.
    def _close_connection(self, connection: Any, *, terminate: bool = False) -> None:
        if terminate:
            # The toolkit's hard close first says goodbye and waits up to 2 s for the server
            # to hear it: beyond the request's deadline when the network holds the bytes.
            connection.driver_connection.terminate()
        super()._close_connection(connection, terminate=terminate)


def watch_reachability(engine: AsyncEngine, limits: TimeLimits) -> None:
    """Have ``engine`` raise ``ProviderUnavailableError`` for a database that cannot serve,
    its waits bounded by ``limits``."""
    _LIMITS[engine.sync_engine] = limits
    pool = engine.sync_engine.pool
    if isinstance(pool, BoundedWaitPool):
        pool.limits = limits
    event.listen(
        engine.sync_engine,
        "do_connect",
        _connecting(limits, ask_circuit=not isinstance(pool, BoundedWaitPool)),
    )
    event.listen(engine.sync_engine, "handle_error", _statement_failed)
    event.listen(engine.sync_engine, "after_cursor_execute", _answered(limits))


def _answered(limits: TimeLimits) -> Any:
    def answered(*_: Any) -> None:
        limits.circuit.answered()

    return answered


async def raise_if_unreachable(engine: AsyncEngine) -> None:
    """Raise ``ProviderUnavailableError`` when the database of a watched ``engine`` cannot be
    reached now; return when it answers.

    For work that goes around the engine, such as the psycopg2 migration runner: that driver
    names an unreachable server in words only, so the engine's own connection decides.
    """
    async with engine.connect() as connection:
        await connection.execute(text("SELECT 1"))
