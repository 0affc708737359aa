"""Connections the server ended (terminated, closed while idle, a failover) are never what a
native operation fails on while the database is up.

Two rules, on every road through the engine (the ORM sessions, Core statements, the hot reads'
fallback):

- At check-out, a connection the server ended while it sat in the pool is not handed out. The
  driver learns of the end only when its event loop has read the server's farewell and the
  socket's close; until then it calls the connection open, while its protocol may already be
  stuck on the farewell ("cannot switch to state ..."). So the test looks at the connection
  itself: closed or closing, it is renewed; with bytes waiting on its socket (an idle
  connection is sent nothing but a farewell), or without a socket to look at, the toolkit's
  own ping decides; a quiet socket needs no round trip.
- A statement that meets an ended connection is sent once more on a fresh connection put in
  the old one's place, the transaction begun again there, when nothing the transaction did
  can have taken or be lost with the connection: when it is the transaction's first
  statement (BEGIN goes with it), or a read after reads that held nothing (no row lock, no
  advisory lock). Nothing of a transaction outlives a connection that ended before its
  COMMIT, and each statement of such a transaction reads what is committed when it runs, on
  the old connection or the new; a lock the read takes, it takes on the new one. So is a read
  outside a transaction. A transaction is begun again once; anything else, a second failure
  among them, is the outage ``reachability`` reports. No statement that writes is sent twice:
  a COMMIT, a write after the first statement, anything after a write or a lock, or an insert
  sent in several batches, whose answer was lost, is never resent here.

What ended one connection may have ended its peers (a restart, a purge of sessions) before
their sockets tell: so the idle connections opened before it are tested with a round trip at
their next check-out (or, where a hot read takes a kept one, once the circuit lets the read
through), each renewed only when that finds it ended, rather than all replaced at once, which
would open a new pool for every connection ended. A kept connection is tested where it is and
stays kept: handed to the pool for the test, the kept ones would fill the pool's room for idle
connections, and the pool would close as many of the connections coming back, to open them
again at the next busy moment.

The connection is put in place through the pool's own record of it (``_connection_record``),
as the toolkit does when a check-out finds one broken: a hook of the releases pyproject.toml
allows, which the native store's tests check is still there.
"""

from __future__ import annotations

import math
import select
import weakref
from collections.abc import Callable
from time import monotonic
from typing import TYPE_CHECKING, Any

from sqlalchemy import event
from sqlalchemy.engine.interfaces import ExecuteStyle
from sqlalchemy.exc import DisconnectionError

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.circuit import continuing
from kavex.providers.native.reachability import connection_ended

if TYPE_CHECKING:
    from sqlalchemy.engine import Engine, ExecutionContext
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import ConnectionPoolEntry, PoolProxiedConnection

__all__ = ["SENT_ONCE", "answers_ping", "idle_ended", "renew", "replace_ended_connections"]

# An execution option: the statement was sent once already by a caller of its own (the hot
# reads), so a failure now is the second one.
SENT_ONCE = "kavex_sent_once"

# On a checked-out connection's record: what its transaction has sent so far (nothing yet when
# absent), and whether it was begun again on a fresh connection already.
_SENT = "kavex_sent"
_READ, _HELD = "read", "held"  # only reads that hold nothing; a write, a lock
_BEGUN_AGAIN = "kavex_begun_again"
# PostgreSQL's lock functions a SELECT may call (pg_advisory_xact_lock and its kin): the lock
# is the transaction's until it ends.
_LOCK_FUNCTIONS = "advisory_"
# Set on the record of a connection just opened, taken by its first check-out: it has not sat
# in the pool. (Found ended, the check-out would open another and look at that one too, and
# the toolkit gives up after two: one ended that soon meets the first statement's resend.)
_JUST_OPENED = "kavex_just_opened"
# On a connection's record: when it was opened, and when it last answered a check-out's ping.
_OPENED_AT = "kavex_opened_at"
_TESTED_AT = "kavex_tested_at"


class _Endings:
    """When a connection of one engine was last found ended (``time.monotonic``)."""

    __slots__ = ("last",)

    def __init__(self) -> None:
        self.last = -math.inf


_ENDINGS: weakref.WeakKeyDictionary[Engine, _Endings] = weakref.WeakKeyDictionary()


def _endings(engine: Engine) -> _Endings:
    return _ENDINGS.setdefault(engine, _Endings())


def _doubted(engine: Engine, record: ConnectionPoolEntry) -> bool:
    """Whether the idle connection of ``record`` was opened before a connection of
    ``engine`` was last found ended, and has not answered a round trip since: whatever ended
    that one may have ended this one too, its farewell still on the way."""
    last = _endings(engine).last
    info = record.info
    return info.get(_OPENED_AT, -math.inf) <= last and info.get(_TESTED_AT, -math.inf) < last


def _ended(driver: Any) -> bool | None:
    """Whether the server ended the idle driver connection ``driver``: True when it surely
    did, False when its socket is quiet, None when only a round trip can tell."""
    if driver.is_closed():
        return True
    transport = getattr(driver, "_transport", None)
    if transport is None:
        return None
    if transport.is_closing():
        return True  # the close is read, the driver not yet told
    sock = transport.get_extra_info("socket")
    poll = getattr(select, "poll", None)
    if sock is None or poll is None:
        return None
    poller = poll()
    poller.register(sock.fileno(), select.POLLIN)
    # Bytes or a hang-up waiting on an idle connection: most likely the server's farewell.
    return None if poller.poll(0) else False


def idle_ended(engine: Engine, record: ConnectionPoolEntry, driver: Any) -> bool | None:
    """Whether the server ended the idle connection of ``record`` (``driver``, its driver's),
    of ``engine``'s pool or kept by its hot reads: True when it surely did (its peers are
    doubted from now on), False when it is sound, None when only a round trip can tell
    (``answers_ping``)."""
    verdict = _ended(driver)
    if verdict:
        _endings(engine).last = monotonic()
    elif verdict is False and _doubted(engine, record):
        return None
    return verdict


def answers_ping(engine: Engine, dbapi_connection: Any, record: ConnectionPoolEntry) -> bool:
    """Whether the idle connection of ``record`` answers the toolkit's ping, within the
    request's deadline; one that does not was ended (its peers are doubted from now on). Runs
    in SQLAlchemy's greenlet."""
    dialect = engine.dialect
    try:
        dialect.do_ping(dbapi_connection)
    except (dialect.loaded_dbapi.Error, OSError):
        _endings(engine).last = monotonic()
        return False
    record.info[_TESTED_AT] = monotonic()
    return True


def _opened(dbapi_connection: Any, record: ConnectionPoolEntry) -> None:
    record.info[_JUST_OPENED] = True
    record.info[_OPENED_AT] = monotonic()


def _invalidated(endings: _Endings) -> Any:
    def note(dbapi_connection: Any, record: ConnectionPoolEntry, exception: Any) -> None:
        if exception is None:
            return  # given up by its caller, not found ended
        if connection_ended(exception, getattr(dbapi_connection, "driver_connection", None)):
            endings.last = monotonic()

    return note


def _checked_out(engine: Engine) -> Any:
    def check(
        dbapi_connection: Any, record: ConnectionPoolEntry, proxy: PoolProxiedConnection
    ) -> None:
        info = record.info
        _begin(info)
        if info.pop(_JUST_OPENED, False):
            return
        verdict = idle_ended(engine, record, dbapi_connection.driver_connection)
        if verdict is None and not answers_ping(engine, dbapi_connection, record):
            raise DisconnectionError("the connection did not answer a ping")
        if verdict:
            # The pool opens a new one in its place rather than handing this one out.
            raise DisconnectionError("the server ended the connection while it was idle")

    return check


def _begin(info: dict[Any, Any]) -> None:
    info.pop(_SENT, None)
    info.pop(_BEGUN_AGAIN, None)


def _began(connection: Any) -> None:
    """A transaction begins on ``connection`` (an engine connection): nothing of it sent yet."""
    if connection.invalidated:
        return  # its next connection's check-out starts afresh
    record = getattr(connection.connection, "_connection_record", None)
    if record is not None:
        _begin(record.info)


def _reads(context: ExecutionContext) -> tuple[bool, bool]:
    """Whether the statement only reads (a SELECT), and whether it holds nothing for its
    transaction besides: no locking clause, no advisory lock taken."""
    compiled: Any = context.compiled
    statement = getattr(compiled, "statement", None)
    if not getattr(statement, "is_select", False):
        return False, False
    holds = getattr(statement, "_for_update_arg", None) is not None
    return True, not holds and _LOCK_FUNCTIONS not in compiled.string


def _resendable(context: ExecutionContext, dbapi_connection: Any, info: dict[Any, Any]) -> bool:
    """Whether the statement about to be sent may be sent once more should its connection
    end under it; notes on ``info`` what its transaction has sent."""
    reads, holds_nothing = _reads(context)
    if context.dialect.detect_autocommit_setting(dbapi_connection):
        # Outside a transaction a write may have taken before the connection ended.
        resendable = reads
    else:
        sent = info.get(_SENT)
        info[_SENT] = _READ if holds_nothing and sent in (None, _READ) else _HELD
        # Sent on a fresh connection, a read takes again what it takes (a row lock, say);
        # what the transaction held or wrote before it is lost with the old one.
        resendable = not info.get(_BEGUN_AGAIN) and (sent is None or (sent == _READ and reads))
    # Each batch of a multi-row insert is sent on the cursor it began with; the hot reads
    # send their read a second time themselves.
    return (
        resendable
        and context.execute_style is not ExecuteStyle.INSERTMANYVALUES
        and not context.execution_options.get(SENT_ONCE)
    )


def renew(proxy: Any, error: BaseException) -> dict[Any, Any]:
    """Put a fresh driver connection in place of the ended one under the checked-out
    ``proxy`` (a pool's connection), through the pool's record of it; the record's info,
    cleared with the connection it told of. The same use of the store, which the circuit let
    through already. Runs in SQLAlchemy's greenlet."""
    record = proxy._connection_record
    record.invalidate(error)
    with continuing():
        proxy.dbapi_connection = record.get_connection()
    info: dict[Any, Any] = record.info
    info.pop(_JUST_OPENED, None)  # in use already: not to skip its next check-out's test
    return info


def _fresh_cursor(context: Any, error: BaseException) -> Any:
    """Put a fresh connection in place of the ended one under ``context``'s statement, with
    the same autocommit setting, its transaction begun again; its cursor."""
    proxy: Any = context.root_connection.connection
    dialect = context.dialect
    autocommit = dialect.detect_autocommit_setting(proxy.dbapi_connection)
    sent = proxy._connection_record.info.get(_SENT)
    info = renew(proxy, error)
    info[_BEGUN_AGAIN] = True
    if sent is not None:
        info[_SENT] = sent
    if autocommit:
        dialect.set_isolation_level(proxy.dbapi_connection, "AUTOCOMMIT")
    cursor = context.create_cursor()
    context.cursor = cursor
    return cursor


def _send(context: ExecutionContext, cursor: Any, run: Callable[[Any], None]) -> bool:
    """Run a statement through ``run(cursor)`` and, when it meets an ended connection and may
    be sent again, once more on a fresh one; False to leave it to the dialect as ever."""
    proxy: Any = context.root_connection.connection
    record = getattr(proxy, "_connection_record", None)
    if record is None:
        return False  # not a connection of the pool (the dialect's first look at the server)
    if not _resendable(context, proxy.dbapi_connection, record.info):
        return False
    try:
        run(cursor)
        return True
    except (context.dialect.loaded_dbapi.Error, OSError) as exc:
        if not connection_ended(exc, proxy.dbapi_connection.driver_connection):
            raise
        try:
            cursor = _fresh_cursor(context, exc)
        except (context.dialect.loaded_dbapi.Error, OSError, ProviderUnavailableError):
            # No fresh connection to be had: the statement's own failure stands.
            raise exc from exc.__cause__
    run(cursor)
    return True


def replace_ended_connections(engine: AsyncEngine) -> None:
    """Have ``engine`` hand out no connection the server ended, and send once more a
    statement that met one when nothing of its transaction can have taken."""
    sync_engine = engine.sync_engine
    dialect = sync_engine.dialect
    event.listen(sync_engine, "connect", _opened)
    event.listen(sync_engine, "checkout", _checked_out(sync_engine))
    event.listen(sync_engine, "invalidate", _invalidated(_endings(sync_engine)))
    event.listen(sync_engine, "begin", _began)

    def do_execute(cursor: Any, statement: str, parameters: Any, context: Any) -> bool:
        return _send(
            context, cursor, lambda c: dialect.do_execute(c, statement, parameters, context)
        )

    def do_execute_no_params(cursor: Any, statement: str, context: Any) -> bool:
        return _send(context, cursor, lambda c: dialect.do_execute_no_params(c, statement, context))

    def do_executemany(cursor: Any, statement: str, parameters: Any, context: Any) -> bool:
        return _send(
            context, cursor, lambda c: dialect.do_executemany(c, statement, parameters, context)
        )

    event.listen(sync_engine, "do_execute", do_execute)
    event.listen(sync_engine, "do_execute_no_params", do_execute_no_params)
    event.listen(sync_engine, "do_executemany", do_executemany)
