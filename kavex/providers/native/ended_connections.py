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
- A statement that meets an ended connection before anything of its transaction ran (the
  first since the check-out, BEGIN with it) is sent once more on a fresh connection put in
  the old one's place: nothing of a transaction outlives a connection that ended before its
  COMMIT. So is a read outside a transaction. Anything else, and a second failure, is the
  outage ``reachability`` reports. No statement that writes is sent twice: a COMMIT, or a
  write after the first statement, whose answer was lost is never resent here.

What ended one connection (a restart, a purge of sessions) likely ended its peers: the pool
renews those opened until now, the hot reads' kept ones with them.

The connection is put in place through the pool's own record of it (``_connection_record``),
as the toolkit does when a check-out finds one broken: a hook of the releases pyproject.toml
allows, which the native store's tests check is still there.
"""

from __future__ import annotations

import select
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from sqlalchemy import event
from sqlalchemy.engine.interfaces import ExecuteStyle
from sqlalchemy.exc import DisconnectionError

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.reachability import connection_lost

if TYPE_CHECKING:
    from sqlalchemy.engine import Dialect, ExecutionContext
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import ConnectionPoolEntry, PoolProxiedConnection

__all__ = ["SENT_ONCE", "ended", "replace_ended_connections"]

# An execution option: the statement was sent once already by a caller of its own (the hot
# reads), so a failure now is the second one.
SENT_ONCE = "kavex_sent_once"

# Set at each check-out on the connection's record, taken by its first statement.
_UNTOUCHED = "kavex_untouched"
# Set on the record of a connection just opened, taken by its first check-out: it has not sat
# in the pool. (Found ended, the check-out would open another and look at that one too, and
# the toolkit gives up after two: one ended that soon meets the first statement's resend.)
_JUST_OPENED = "kavex_just_opened"


def ended(driver: Any) -> bool | None:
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


def _opened(dbapi_connection: Any, record: ConnectionPoolEntry) -> None:
    record.info[_JUST_OPENED] = True


def _checked_out(dialect: Dialect) -> Any:
    def check(
        dbapi_connection: Any, record: ConnectionPoolEntry, proxy: PoolProxiedConnection
    ) -> None:
        info = record.info
        info[_UNTOUCHED] = True
        if info.pop(_JUST_OPENED, False):
            return
        verdict = ended(dbapi_connection.driver_connection)
        if verdict is None:
            try:
                dialect.do_ping(dbapi_connection)
            except (dialect.loaded_dbapi.Error, OSError) as exc:
                raise DisconnectionError("the connection did not answer a ping") from exc
        elif verdict:
            # The pool opens a new one in its place rather than handing this one out.
            raise DisconnectionError("the server ended the connection while it was idle")

    return check


def _resendable(context: ExecutionContext, dbapi_connection: Any, first: bool) -> bool:
    if context.execution_options.get(SENT_ONCE):
        return False
    # Each batch of such an insert is sent on the cursor it began with.
    if context.execute_style is ExecuteStyle.INSERTMANYVALUES:
        return False
    if not context.dialect.detect_autocommit_setting(dbapi_connection):
        return first
    compiled = context.compiled
    statement = getattr(compiled, "statement", None)
    return bool(getattr(statement, "is_select", False))


def _fresh_cursor(context: Any, error: BaseException) -> Any:
    """Put a fresh connection in place of the ended one under ``context``'s statement, with
    the same autocommit setting; its cursor. The peers opened until now are renewed."""
    root = context.root_connection
    proxy: Any = root.connection
    dialect = context.dialect
    autocommit = dialect.detect_autocommit_setting(proxy.dbapi_connection)
    pool: Any = root.engine.pool
    kept = getattr(pool, "kept", None)
    renewer = None if kept is None else kept()
    if renewer is not None:
        renewer.renew_all()
    else:
        pool._invalidate(None)
    record = proxy._connection_record
    record.invalidate(error)
    proxy.dbapi_connection = record.get_connection()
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
    first = bool(record.info.pop(_UNTOUCHED, False))
    if not _resendable(context, proxy.dbapi_connection, first):
        return False
    try:
        run(cursor)
        return True
    except (context.dialect.loaded_dbapi.Error, OSError) as exc:
        # The driver's own "connection is closed" names no cause: its state says it.
        if not (connection_lost(exc) or proxy.dbapi_connection.driver_connection.is_closed()):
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
    statement that met one before anything of it ran."""
    sync_engine = engine.sync_engine
    dialect = sync_engine.dialect
    event.listen(sync_engine, "connect", _opened)
    event.listen(sync_engine, "checkout", _checked_out(dialect))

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
