"""The driver's connections behind a pooler in transaction mode, which hands its server
connection to another client as each transaction ends.

Nothing of a connection may outlive a transaction there, so these connections (the driver's own
statement cache off, which the engine's arguments see to) keep nothing on the server:

- Each statement is the server's unnamed statement, and the driver sends it again (Parse) in the
  one message that binds and runs it: it never relies on the server connection that described
  it, and costs the one round trip a named statement would. The driver does so for an unnamed
  statement whenever its cache is off; the toolkit's own cache keeps the described statements.
- The hot reads' statements (``fetch``) are described once per connection and kept here, where
  the driver's cache would have kept them: a read stays one round trip.
- The store's settings ride in the message of each transaction's BEGIN, as settings of that
  transaction (``SET LOCAL``): one message, no round trip of their own, and gone at its end.
- A statement outside a transaction (the hot reads, the reads of a read-only session) carries
  no server bound, which would cost it a transaction of its own: the client holds it to
  ``statement_timeout`` instead. There the driver has the server cancel it, and a cancel the
  database acknowledges within what the statement's time has left is the server's own stop at
  its time limit (``query_canceled``): the database answered, as it does straight to it. One
  without an acknowledgement is a statement without an answer.
"""

from __future__ import annotations

import time
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

import asyncpg
from asyncpg.prepared_stmt import PreparedStatement

from kavex.providers.native.reachability import TimeLimits
from kavex.providers.native.statement_deadlines import DeadlineBoundConnection, deadline_bound

__all__ = ["transaction_pooled_connection"]

# The hot reads are a handful of statements; anything beyond this is sent as the driver sends
# any other statement.
_KEPT_READS = 32

T = TypeVar("T")

# What a statement is given at least: the driver takes no limit of zero.
_AT_LEAST = 0.001

# What the server says of a statement it stopped at statement_timeout.
_STOPPED = "canceling statement due to statement timeout (the client's, outside a transaction)"
# What the acknowledgement of a cancel may meet instead: no answer, or the connection ended.
_UNACKNOWLEDGED = (
    TimeoutError,
    asyncpg.PostgresError,
    asyncpg.InterfaceError,
    asyncpg.InternalClientError,
    OSError,
)


class _BoundedStatement(PreparedStatement):
    """A statement prepared on a transaction-pooled connection, held to the store's bound
    when it runs outside a transaction."""

    __slots__ = ()

    # The driver's own signature, its time-out among its keywords.
    async def fetch(self, *args: Any, **options: Any) -> list[Any]:
        connection: _TransactionPooledConnection = self._connection
        fetch = super().fetch
        rows: list[Any] = await connection._within_bound(
            lambda seconds: fetch(*args, timeout=seconds), options.get("timeout")
        )
        return rows


class _TransactionPooledConnection(DeadlineBoundConnection):
    __slots__ = ("_kept_reads",)

    # Set on each class ``transaction_pooled_connection`` makes.
    _transaction_settings: str
    _statement_timeout: float | None

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._kept_reads: dict[str, PreparedStatement] = {}

    # The driver's own keywords (its time-out, the record class) pass on as they came.

    async def execute(self, query: str, *args: Any, **options: Any) -> str:
        # The driver's transactions begin with a BEGIN sent on its own, without arguments.
        if not args and query.startswith("BEGIN"):
            query = f"{query.rstrip().rstrip(';')}; {self._transaction_settings}"
        status: str = await super().execute(query, *args, **options)
        return status

    async def _within_bound(
        self, call: Callable[[float | None], Awaitable[T]], given: float | None
    ) -> T:
        """``call(seconds)``, a statement given ``given`` seconds (None: the driver's limit);
        outside a transaction, held to ``statement_timeout`` by the client, its stop told as
        the server's where the database acknowledges its cancel in the time left."""
        bound = self._statement_timeout
        limit = self._config.command_timeout if given is None else given
        if bound is None or limit is None or limit <= bound or self.is_in_transaction():
            return await call(given)
        try:
            return await call(bound)
        except TimeoutError as no_answer:
            try:
                # Sent once the driver's cancel of the statement is acknowledged, which the
                # driver awaits first: an answer of the database's either way.
                await super().execute("SELECT 1", timeout=limit - bound)
            except _UNACKNOWLEDGED:
                raise no_answer from None
            raise asyncpg.QueryCanceledError(_STOPPED) from no_answer

    async def prepare(self, query: str, *args: Any, **options: Any) -> PreparedStatement:
        # Describing a statement takes its tables' locks: held to the bound as running it is.
        prepare = super().prepare
        statement = await self._within_bound(
            lambda seconds: prepare(query, *args, **{**options, "timeout": seconds}),
            options.get("timeout"),
        )
        statement.__class__ = _BoundedStatement
        return statement

    async def fetch(self, query: str, *args: Any, **options: Any) -> list[Any]:
        if options.get("record_class") is not None:
            return list(await super().fetch(query, *args, **options))
        timeout = options.get("timeout")
        statement = self._kept_reads.get(query)
        if statement is None:
            began = time.monotonic()
            statement = await self.prepare(query, timeout=timeout)
            if len(self._kept_reads) < _KEPT_READS:
                self._kept_reads[query] = statement
            if timeout is not None:
                # One limit for describing and running it, not one each.
                timeout = max(timeout - (time.monotonic() - began), _AT_LEAST)
        return list(await statement.fetch(*args, timeout=timeout))


def transaction_pooled_connection(
    transaction_settings: str, statement_timeout: float | None, limits: TimeLimits | None
) -> type[asyncpg.Connection]:
    """The connection class for a pooler in transaction mode whose transactions begin with
    ``transaction_settings`` (a statement of ``SET LOCAL``'s effect), its statements outside
    a transaction held to ``statement_timeout`` seconds (None: the server's own), each within
    the request's share of ``limits``."""
    return deadline_bound(
        _TransactionPooledConnection,
        limits,
        _transaction_settings=transaction_settings,
        _statement_timeout=statement_timeout,
    )
