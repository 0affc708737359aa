"""Which failures of the native store mean "the database cannot serve now".

Every road ends in ``ProviderUnavailableError``: a connection that cannot be opened (refused,
timed out, the server starting up, shutting down or in recovery, no connection slot left, the
store's own login refused, a pooler's refusal, each named in the words the server or the
pooler gave), a connection lost under a statement, a statement stopped at its time limit
(``statement_timeout``), a statement that got no answer within the client's own limit
(``statement_limit``: a network that holds the bytes, say), a wait for a connection of a
used-up pool that outlasts ``pool_timeout``, and a statement the database refused for a
reason no caller can mend (a statement prepared on another server connection, as behind a
pooler in transaction mode the store was not told of; a missing table, a right the store's
login lacks, a deadlock). Only a value the store cannot hold (a data exception, which the store
refuses as the caller's) and a write's conflict (an integrity violation, which the operation
reads) keep their own form. The driver's error is recognised whatever wraps it: the
toolkit's exception, its adapter of the driver's, or the driver's own; by its SQLSTATE, which
is the same on every PostgreSQL release, never by its words. Every native operation runs on
the one engine, so none can take an outage for a missing row or a refused credential; the
schema bootstrap, which runs on its own driver, asks the engine (``raise_if_unreachable``)
before it starts and when it fails.

Every wait is bounded twice: by its own setting, and within a web request by the request's one
deadline (``kavex.core.request_deadline``), so that a pool wait, a new connection and the
statements of the request's checks together take about one time-out. A connection the server
or the network ended while it sat in the pool is renewed at its check-out, not handed out, and
one a statement found broken, or left without an answer, is discarded: that one alone, as
what ended it tells of no other (``ended_connections`` tests each at its own check-out). A
connection thrown away is dropped at once, without a farewell to a server the network may no
longer reach. A wait that ran out while the database answered nothing else opens the
engine's circuit (``circuit``): for a few seconds its later uses answer at once, rather than
each waiting out its own bound.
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

from kavex.core.database_pooler import POOLER_ENV
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.request_deadline import wait_limit
from kavex.providers.native.circuit import NO_TRIAL, Circuit, CircuitOpen

__all__ = [
    "BoundedWaitPool",
    "TimeLimits",
    "admit",
    "connection_broke",
    "connection_ended",
    "lost",
    "out_of_time",
    "outage_of",
    "plan_went_stale",
    "pool_used_up",
    "raise_if_unreachable",
    "refused_for_callers_value",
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
# The value or the write of the caller: a value the store cannot hold (data exceptions, which
# the store refuses as the caller's error) or a conflict of a write (integrity constraint
# violations, which each operation reads). Every other refusal of a statement is the
# database's or the deployment's, which no caller can mend.
_DATA_EXCEPTION, _INTEGRITY_VIOLATION = "22", "23"
# A statement refused for the type of a value it was given (no operator or function takes a
# value of that type, or none can be coerced to the column's): the caller's value too, as a
# number or a UUID given where an id is text. The rest of class 42 (a missing table or
# column, a right the store's login lacks) is the deployment's.
_CALLERS_TYPES = frozenset({"42883", "42804", "42846", "42P18", "42725", "42P08"})
# A statement prepared on one server connection and sent on another: a pooler in transaction
# mode hands server connections on between transactions.
_PREPARED_ELSEWHERE = frozenset({"26000", "42P05"})
# Refusals worded without any value of a caller's (a lost or refused connection, a refused
# login, a missing database, no slot left, a shutdown): their first line names the cause.
_WORDED_CLASSES = ("08", "28", "3D", "53", "57")
_WORDS_SHOWN = 200

_LOST = "the connection was lost"
_NOT_OPENED = "no connection could be opened"
_TOO_SLOW = "a statement ran past its time limit (statement_timeout)"
_POOL_USED_UP = "no connection of the pool came free within pool_timeout"
_NO_ANSWER = "a statement got no answer within its time limit"
_OUT_OF_TIME = "the request's time for the database ran out"
_CIRCUIT_OPEN = "a wait for it ran out moments ago; none is made again for a few seconds"
_POOLED_ELSEWHERE = (
    "a statement prepared on one server connection was sent on another (SQLSTATE {}), as "
    f"behind a pooler in transaction mode; set {POOLER_ENV}=transaction "
    "(NativeConfig.pooler) for one"
)
_REFUSED = "the database refused a statement (SQLSTATE {})"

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
    # The kind of failure, and the words of a refusal the server worded: a driver's own text
    # may quote the host, user or URL.
    return kind(
        f"The PostgreSQL store cannot serve now: {what}{_server_said(cause)} "
        f"({type(cause).__name__})",
        provider=PROVIDER_NAME,
    )


def _server_said(error: BaseException) -> str:
    """The first line of what the server, or a pooler before it, said of a refusal it words
    without a value of a caller's; nothing for any other error."""
    for current in _wrapped(error):
        if isinstance(current, asyncpg.PostgresError) and str(current.sqlstate).startswith(
            _WORDED_CLASSES
        ):
            words = str(getattr(current, "message", "") or "").strip().partition("\n")[0]
            if words:
                return f'; the database or its pooler said "{words[:_WORDS_SHOWN]}"'
    return ""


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
    """``_TOO_SLOW``, ``_NO_ANSWER``, ``_LOST`` for a connection ended or refused, the kind
    of a statement the database refused, or None for an error that is none (the caller's, or
    no error of the database's)."""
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
        if sqlstate in _PREPARED_ELSEWHERE:
            return _POOLED_ELSEWHERE.format(sqlstate)
        if (
            sqlstate.startswith(_INTEGRITY_VIOLATION)
            or refused_for_callers_value(current)
            or plan_went_stale(error)
        ):
            return None
        return _REFUSED.format(sqlstate)
    return None


def refused_for_callers_value(error: BaseException) -> bool:
    """Whether the error is a statement refused for a value the caller gave: a data
    exception, or a value of a type the statement cannot take."""
    for current in _wrapped(error):
        sqlstate = getattr(current, "sqlstate", None)
        if isinstance(sqlstate, str) and (
            sqlstate.startswith(_DATA_EXCEPTION) or sqlstate in _CALLERS_TYPES
        ):
            return True
    return False


def plan_went_stale(error: BaseException) -> bool:
    """Whether the error is the server refusing a statement prepared before the schema
    changed under it, in any of the shapes the driver and the toolkit give it: the toolkit then
    prepares every statement anew, and the reads outside a transaction are sent again
    (``read_only``)."""
    return any(isinstance(e, asyncpg.InvalidCachedStatementError) for e in _wrapped(error))


def outage_of(error: BaseException) -> ProviderUnavailableError | None:
    """The outage that an error of a statement stands for, raised by the driver or the
    toolkit, or None when it is no outage (a refused statement or value)."""
    kind = _outage_kind(error)
    return None if kind is None else _unreachable(kind, error)


def lost(cause: BaseException) -> ProviderUnavailableError:
    """The outage of a connection lost under a statement, whatever the driver said of it."""
    return _unreachable(_LOST, cause)


def connection_ended(error: BaseException, driver: Any = None) -> bool:
    """Whether a statement's error means its connection was ended (by the server, the
    network or a state no statement can follow) before an answer, so that another connection
    may serve it: said by the error, or by the state of the ``driver`` connection it met,
    whose own "connection is closed" names no cause."""
    if driver is not None and driver.is_closed():
        return True
    return not isinstance(error, _NotOpened) and _outage_kind(error) == _LOST


def connection_broke(error: BaseException) -> bool:
    """Whether a statement's error means its connection is of no more use: lost, ended by
    the server (terminated, closed while idle, shut down) or without an answer; a statement
    the server stopped at its time limit leaves the connection sound."""
    return _outage_kind(error) in (_LOST, _NO_ANSWER)


def waited_in_vain(limits: TimeLimits | None, error: BaseException, waited: float) -> None:
    """Tell the circuit of ``limits`` of a wait for the database that ran out after its whole
    limit, ``waited`` seconds, when ``error`` is one (a statement without an answer, a
    connection not opened in time)."""
    if limits is not None and _outage_kind(error) == _NO_ANSWER:
        limits.circuit.timed_out(waited)


def admit(limits: TimeLimits | None) -> int:
    """Let a use of the database through the circuit of ``limits``: the number of its trial
    (``NO_TRIAL`` when it is none), for ``Circuit.let_go``. While the circuit is open, raise
    ``ProviderUnavailableError`` at once, its wait until the next trial in
    ``details["retry_after"]``."""
    if limits is None:
        return NO_TRIAL
    try:
        return limits.circuit.admit()
    except CircuitOpen as refused:
        outage = ProviderUnavailableError(
            f"The PostgreSQL store cannot serve now: {_CIRCUIT_OPEN}", provider=PROVIDER_NAME
        )
        outage.details["retry_after"] = refused.retry_after
        raise outage from None


def out_of_time() -> ProviderUnavailableError:
    """The outage of a request whose waits have used up its deadline."""
    return _unreachable(_OUT_OF_TIME, TimeoutError())


def _connecting(limits: TimeLimits, *, ask_circuit: bool, server_logs_in: bool) -> Any:
    # ``ask_circuit``: for an engine without a ``BoundedWaitPool``, whose check-out asks it.
    # ``server_logs_in``: a connection opened is an answer of the database's (its settings
    # are its first statement); a pooler in transaction mode answers a login itself, however
    # far the database is.
    def connect(dialect: Dialect, record: Any, cargs: Any, cparams: Any) -> Any:
        trial = admit(limits) if ask_circuit else NO_TRIAL
        full_wait = True  # a wait the request's deadline cut short says nothing of the database
        if limits.connect is not None:
            seconds = limits.wait(limits.connect)
            if seconds <= 0:
                limits.circuit.let_go(trial)
                raise out_of_time()
            full_wait = seconds >= limits.connect
            cparams = {**cparams, "timeout": seconds}
        try:
            connection = dialect.connect(*cargs, **cparams)
        except BaseException as exc:
            limits.circuit.let_go(trial)
            # Whatever the database or a pooler before it refused (the store's own login, a
            # missing database, too many clients) is an outage; the driver refusing its own
            # arguments, and the caller's own end (a cancelled task), stay what they are.
            if not isinstance(exc, Exception) or _outage_kind(exc) is None:
                raise
            if full_wait and limits.connect is not None:
                waited_in_vain(limits, exc, limits.connect)
            raise _unreachable(_NOT_OPENED, exc, _NotOpened) from exc
        if server_logs_in:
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
        limits = None if context.engine is None else time_limits(context.engine)
        if limits is not None and limits.statement_limit is not None:
            waited_in_vain(limits, error, limits.statement_limit)
        if connection_broke(error):
            # The driver may still call it open: a statement without an answer, or a state
            # no statement can follow. Discarded: that one alone, which the toolkit would
            # have taken for a sign that every connection of the pool ended.
            context.is_disconnect = True
        context.invalidate_pool_on_disconnect = False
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

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # The connections checked out as the circuit's trial (at most one at a time), by
        # record: not the record's info, which a reconnection clears.
        self._trials: dict[ConnectionPoolEntry, int] = {}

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
        trial = admit(self.limits)
        try:
            record = super()._do_get()
        except BaseException as exc:
            self._let_go(trial)
            if isinstance(exc, PoolTimeoutError):
                raise pool_used_up(exc) from exc
            raise
        if trial != NO_TRIAL:
            self._trials[record] = trial  # let go when it comes back without an answer
        return record

    def _do_return_conn(self, record: ConnectionPoolEntry) -> None:
        if self._trials:
            self._let_go(self._trials.pop(record, NO_TRIAL))
        super()._do_return_conn(record)

    def _let_go(self, trial: int) -> None:
        if self.limits is not None:
            self.limits.circuit.let_go(trial)

    # Where the toolkit closes every connection it throws away (invalidated, or recycled); a
    # plain close, its own, keeps its farewell.
    def _close_connection(self, connection: Any, *, terminate: bool = False) -> None:
        if terminate:
            # The toolkit's hard close first says goodbye and waits up to 2 s for the server
            # to hear it: beyond the request's deadline when the network holds the bytes.
            connection.driver_connection.terminate()
        super()._close_connection(connection, terminate=terminate)


def watch_reachability(
    engine: AsyncEngine, limits: TimeLimits, *, transaction_pooler: bool = False
) -> None:
    """Have ``engine`` raise ``ProviderUnavailableError`` for a database that cannot serve,
    its waits bounded by ``limits``; ``transaction_pooler``: its connections go through a
    pooler in transaction mode, whose logins tell nothing of the database."""
    _LIMITS[engine.sync_engine] = limits
    pool = engine.sync_engine.pool
    if isinstance(pool, BoundedWaitPool):
        pool.limits = limits
    event.listen(
        engine.sync_engine,
        "do_connect",
        _connecting(
            limits,
            ask_circuit=not isinstance(pool, BoundedWaitPool),
            server_logs_in=not transaction_pooler,
        ),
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
