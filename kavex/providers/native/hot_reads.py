"""The reads every guarded request makes, sent as the driver's own prepared statements.

A session check and a permission check run on each request a service guards, so their reads
skip the ORM and the execution machinery around each statement: the statement is written in
SQLAlchemy Core (``hot_statements`` holds them), compiled once per dialect, and sent on a connection of the engine's pool straight through asyncpg, which prepares it once
per connection and keeps it. One statement is one round trip; the rows come back as the
driver's records. The connection is one the hot reads kept from an earlier read where there is
one (``kept_connections`` says which they keep), else one checked out for the read.

Errors stay the store's: should the server refuse the connection or the driver the statement,
the same statement goes once more through SQLAlchemy, which reports it (and discards a broken
connection) exactly as it reports every other statement of the store. A read is safe to send
twice: one that finds its connection ended (terminated, closed by the server while idle,
reset) is sent again on a fresh connection put in the ended one's place, as the same use of
the store (the circuit, which let the first send through, lets the second through too); only
when that one ends as well is it an outage. A connection that cannot be opened at all fails
as the engine's own would, and a statement the server stopped at its time limit, or that got
no answer within the client's (the connection is then discarded), is an outage at once, not
sent again. Each statement waits no longer than the request it serves has left.
"""

from __future__ import annotations

import asyncio
import time
from typing import TYPE_CHECKING, Any

import asyncpg
from sqlalchemy.util import await_only, greenlet_spawn

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.circuit import continuing
from kavex.providers.native.ended_connections import SENT_ONCE, answers_ping, renew
from kavex.providers.native.kept_connections import (
    Kept,
    KeptConnections,
    discard,
    kept_connections,
)
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.reachability import (
    admit,
    connection_broke,
    connection_ended,
    lost,
    out_of_time,
    outage_of,
    time_limits,
    waited_in_vain,
)

if TYPE_CHECKING:
    from sqlalchemy.engine import Dialect, Engine
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import PoolProxiedConnection
    from sqlalchemy.sql import Executable

__all__ = ["PreparedRead"]

# What the driver raises for a statement it could not run: the server's refusals, its own
# (a value it cannot send, a closed connection, a state no statement can follow) and the
# socket's, its time-outs among them.
_DRIVER_ERRORS = (
    asyncpg.PostgresError,
    asyncpg.InterfaceError,
    asyncpg.InternalClientError,
    OSError,
)


def _statement_limit(engine: Engine) -> float | None:
    """How long the statement about to be sent may wait for its answer: the client's limit,
    within the request's deadline; None for the driver's own. Raised as an outage once the
    request has no time left."""
    limits = time_limits(engine)
    if limits is None or limits.statement_limit is None:
        return None
    seconds = limits.wait(limits.statement_limit)
    if seconds <= 0:
        raise out_of_time()
    return seconds


def _note_failure(engine: Engine, timeout: float | None, error: BaseException) -> None:
    """Tell the engine's circuit of a statement that got no answer within the client's whole
    limit; one the request's deadline cut short says nothing of the database."""
    limits = time_limits(engine)
    if limits is not None and timeout is not None and timeout == limits.statement_limit:
        waited_in_vain(limits, error, timeout)


def _answered(engine: Engine) -> None:
    limits = time_limits(engine)
    if limits is not None:
        limits.circuit.answered()


def _read_on_pooled_connection(
    engine: Engine, sql: str, arguments: tuple[Any, ...], kept: KeptConnections | None
) -> list[Any] | None:
    """The rows of ``sql`` sent through the driver on a connection checked out of the pool
    (no engine connection wrapped around it), which ``kept`` keeps when it is sound; None
    when the server refused the connection or the driver the statement. Runs in
    SQLAlchemy's greenlet."""
    try:
        pooled = engine.raw_connection()
    except engine.dialect.loaded_dbapi.Error:
        return None  # the server refused the connection: the caller reports it
    return _fetch_on(engine, pooled, sql, arguments, kept, again=False)


def _read_once_more(
    engine: Engine,
    pooled: PoolProxiedConnection,
    error: BaseException,
    sql: str,
    arguments: tuple[Any, ...],
    kept: KeptConnections | None,
) -> list[Any] | None:
    """The rows of ``sql`` sent again on a fresh connection put in the place of ``pooled``'s,
    which ``error`` found ended; an outage when that one ends too. Runs in SQLAlchemy's
    greenlet."""
    try:
        renew(pooled, error)
    except BaseException:
        pooled.close()  # no fresh connection to be had: the pool opens one at its next use
        raise
    return _fetch_on(engine, pooled, sql, arguments, kept, again=True)


def _fetch_on(
    engine: Engine,
    pooled: PoolProxiedConnection,
    sql: str,
    arguments: tuple[Any, ...],
    kept: KeptConnections | None,
    *,
    again: bool,
) -> list[Any] | None:
    """The rows of ``sql`` on the checked-out ``pooled``, kept by ``kept`` when it is sound,
    else checked in; None when the driver refused the statement. ``again``: the read's
    second send, for which an ended connection is the outage. Runs in SQLAlchemy's
    greenlet."""
    since = time.monotonic()
    driver: Any = pooled.driver_connection
    try:
        timeout = _statement_limit(engine)
    except ProviderUnavailableError:
        pooled.close()
        raise
    try:
        rows: list[Any] = await_only(driver.fetch(sql, *arguments, timeout=timeout))
    except _DRIVER_ERRORS as exc:
        _note_failure(engine, timeout, exc)
        _let_go(pooled, driver, exc, again=again)
        return None
    except asyncio.CancelledError:
        discard(pooled)
        raise
    _answered(engine)
    if kept is None or not kept.give_back(Kept(pooled, since, driver)):
        pooled.close()
    return rows


async def _read_on_kept(
    engine: Engine,
    kept: KeptConnections,
    connection: Kept,
    untested: bool,
    sql: str,
    arguments: tuple[Any, ...],
) -> list[Any] | None:
    """The rows of ``sql`` on a connection the hot reads kept, straight through the driver,
    pinged first when it is ``untested``; None when the driver refused the statement (the
    connection is checked in, discarded when it is broken) or the connection did not answer
    its ping (discarded), for the read to be sent through SQLAlchemy."""
    driver = connection.driver
    pooled = connection.pooled
    limits = time_limits(engine)
    try:
        # Taken without the pool: asked here whether the database is waited for now.
        trial = admit(limits)
    except ProviderUnavailableError:
        await greenlet_spawn(pooled.close)
        raise
    pinging = False
    try:
        if untested:
            _statement_limit(engine)  # no time left for the ping: raised before it sends a byte
            pinging = True
            if not await greenlet_spawn(
                answers_ping, engine, pooled.dbapi_connection, pooled._connection_record
            ):
                discard(pooled)
                return None
            pinging = False
        timeout = _statement_limit(engine)
        rows: list[Any] = await driver.fetch(sql, *arguments, timeout=timeout)
        _answered(engine)
    except ProviderUnavailableError:
        if pinging:
            # The request's deadline cut the ping short: the driver still holds the ping's
            # transaction, begun or not, which the pool's check-in does not end (the next
            # one would be sent as a savepoint, and refused).
            discard(pooled)
        else:
            await greenlet_spawn(pooled.close)
        raise
    except _DRIVER_ERRORS as exc:
        _note_failure(engine, timeout, exc)
        await greenlet_spawn(_let_go, pooled, driver, exc, again=False)
        return None
    except asyncio.CancelledError:
        discard(pooled)
        raise
    finally:
        if limits is not None:
            # No answer (a refusal, an ended connection, a caller gone): the trial, if this
            # was it, is over.
            limits.circuit.let_go(trial)
    if not kept.give_back(connection):
        await greenlet_spawn(pooled.close)
    return rows


class _ConnectionEnded(Exception):
    """The read's connection (``pooled``, still checked out) was ended under it: the read is
    sent once more on a fresh one in its place."""

    def __init__(self, pooled: PoolProxiedConnection) -> None:
        super().__init__()
        self.pooled = pooled


def _let_go(
    pooled: PoolProxiedConnection, driver: Any, error: BaseException, *, again: bool
) -> None:
    """Check in a connection the driver refused a statement on, discarded when the statement
    found it broken; ``_ConnectionEnded`` for one ended under a first send, left checked out,
    and an outage other than that (or an ended connection under the second send) is raised
    at once. Runs in SQLAlchemy's greenlet."""
    ended = connection_ended(error, driver)
    if ended and not again:
        raise _ConnectionEnded(pooled) from error
    if ended or connection_broke(error):
        discard(pooled, error)
    else:
        pooled.close()
    if ended:
        raise lost(error) from error
    if (outage := outage_of(error)) is not None:
        # Stopped at the server's time limit, or no answer within the client's: sent again,
        # the read would only wait again.
        raise outage from error


async def _read_again(
    engine: AsyncEngine, sql: str, arguments: tuple[Any, ...], options: dict[str, Any]
) -> list[Any]:
    """The rows of ``sql`` sent once more on another connection (one the server ended is
    renewed at check-out) and reported the store's way: SQLAlchemy's errors, a broken
    connection discarded."""
    async with engine.connect() as connection:
        result = await connection.exec_driver_sql(sql, arguments, execution_options=options)
        return [row._mapping for row in result]


class PreparedRead:
    """A read in SQLAlchemy Core, compiled once per dialect and sent through the driver."""

    def __init__(self, statement: Executable) -> None:
        self.statement = statement
        self._compiled: dict[str, tuple[str, tuple[str, ...]]] = {}

    def sql(self, dialect: Dialect) -> tuple[str, tuple[str, ...]]:
        """The statement's text for ``dialect`` and its parameters' names in order."""
        compiled = self._compiled.get(dialect.name)
        if compiled is None:
            form = self.statement.compile(  # type: ignore[attr-defined]
                dialect=dialect,
                schema_translate_map={None: KAVEX_SCHEMA},
                render_schema_translate=True,
            )
            compiled = (form.string, tuple(form.positiontup or ()))
            self._compiled[dialect.name] = compiled
        return compiled

    async def fetch(self, engine: AsyncEngine, **params: Any) -> list[Any]:
        """The rows of the read (asyncpg records, read by column name)."""
        sync_engine = engine.sync_engine
        sql, names = self.sql(sync_engine.dialect)
        arguments = tuple([params[name] for name in names])
        kept = kept_connections(engine)
        try:
            if kept is not None and (taken := await kept.take()) is not None:
                rows = await _read_on_kept(sync_engine, kept, *taken, sql, arguments)
            else:
                # Check-out, read and check-in in one of SQLAlchemy's greenlets, not one each.
                rows = await greenlet_spawn(
                    _read_on_pooled_connection, sync_engine, sql, arguments, kept
                )
        except _ConnectionEnded as ended:
            # Sent once more on a fresh connection in the ended one's place: the same use,
            # which the circuit let through already. Its peers are tested each at its own
            # next check-out.
            with continuing():
                rows = await greenlet_spawn(
                    _read_once_more,
                    sync_engine,
                    ended.pooled,
                    ended.__cause__,
                    sql,
                    arguments,
                    kept,
                )
            options = {SENT_ONCE: True}  # a failure of the next send is the third
        else:
            options = {}
        if rows is not None:
            return rows
        return await _read_again(engine, sql, arguments, options)

    async def first(self, engine: AsyncEngine, **params: Any) -> Any | None:
        """The first row of the read, or None."""
        rows = await self.fetch(engine, **params)
        return rows[0] if rows else None
