"""What the native store's connections start with: the driver's arguments, and the store's
settings on each connection or each transaction.

No setting travels as a startup parameter of the connection: a pooler passes on only those it
knows (PgBouncer refuses the others, "unsupported startup parameter"), and one in transaction
mode would not keep them for the client anyway. The store's settings (its schema first on the
search path, UTC for the ``now()`` defaults of its naive time columns, the server's bound on
each statement) are sent in SQL instead:

- straight to the server, or behind a pooler in session mode, once on each new connection, as
  its first statement, after dropping the statements a client of the pooler before it may have
  prepared there (a pooler whose ``server_reset_query`` is empty hands the server connection on
  as it was, and the driver names its statements by a count that starts anew in each process);
- behind a pooler in transaction mode, in the message of each transaction's BEGIN, as settings
  of that transaction (``transaction_pooling``): they end with it, never reaching the client the
  pooler hands the server connection to next. A statement sent outside a transaction (the hot
  reads, one statement each) names its schema and sends its times itself, and the client holds
  it to ``statement_timeout``, at which the driver has the server cancel it.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Coroutine
from typing import Any

import asyncpg

from kavex.core.database_pooler import DatabasePooler
from kavex.providers.native.database_url import async_connect_args
from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.reachability import TimeLimits, connection_ended
from kavex.providers.native.statement_deadlines import DeadlineBoundConnection, deadline_bound
from kavex.providers.native.transaction_pooling import transaction_pooled_connection

__all__ = ["engine_connect_args", "milliseconds", "store_settings"]

# The toolkit's asyncpg adapter opens each connection with this coroutine function when the
# connect arguments name one (its own ``async_creator`` takes this road), and turns what it
# raises into its own errors.
_OPENER = "async_creator_fn"


def milliseconds(seconds: float) -> str:
    """A time setting of ``seconds``, as the server takes it: whole milliseconds, at least one."""
    return str(max(1, round(seconds * 1000)))


def store_settings(statement_timeout: float | None, *, local: bool) -> str:
    """One statement that sets the store's settings (``statement_timeout`` in seconds, None
    for the server's own) for the session, or (``local``) for the transaction it runs in."""
    scope = "true" if local else "false"
    settings = [("search_path", f"{KAVEX_SCHEMA},public"), ("timezone", "UTC")]
    if statement_timeout is not None:
        settings.append(("statement_timeout", milliseconds(statement_timeout)))
    # Constants of the store's own, never a caller's text.
    calls = ", ".join(f"set_config('{name}', '{value}', {scope})" for name, value in settings)
    return f"SELECT {calls}"


def _opener(settings: str) -> Callable[..., Coroutine[Any, Any, asyncpg.Connection]]:
    """``asyncpg.connect``, followed by ``settings`` on the connection it opens, all within the
    one time limit of opening a connection. One the server ended before its settings took (a
    purge of sessions, a restart) is opened once more, as a statement that meets an ended
    connection before anything of it ran is sent once more (``ended_connections``)."""

    async def connect(*args: Any, **kwargs: Any) -> asyncpg.Connection:
        limit = kwargs.get("timeout")
        began = time.monotonic()

        def left() -> float | None:
            return None if limit is None else max(limit - (time.monotonic() - began), 0.001)

        ended = 0
        while True:
            if limit is not None:
                kwargs["timeout"] = left()
            connection = await asyncpg.connect(*args, **kwargs)
            try:
                await connection.execute(settings, timeout=left())
            except BaseException as exc:
                connection.terminate()
                ended += 1
                if ended > 1 or not (
                    isinstance(exc, Exception) and connection_ended(exc, connection)
                ):
                    raise
                continue
            return connection

    return connect


def engine_connect_args(
    pooler: DatabasePooler,
    connect_timeout: float | None,
    statement_timeout: float | None,
    limits: TimeLimits | None,
) -> dict[str, Any]:
    """The driver's connect arguments for an engine of the store behind ``pooler``, with the
    store's settings (``NativeConfig``'s fields of these names), and the client's own limit on
    each statement, ``limits``' (None: the driver's)."""
    arguments: dict[str, Any] = dict(async_connect_args(connect_timeout))
    if limits is not None and limits.statement_limit is not None:
        # For a network that holds the bytes: a statement already sent is not waited for
        # past it.
        arguments["command_timeout"] = limits.statement_limit
    if pooler is DatabasePooler.TRANSACTION:
        # No statement the driver names and keeps: the next transaction of this connection may
        # run on a server connection that never saw it.
        arguments["statement_cache_size"] = 0
        arguments["connection_class"] = transaction_pooled_connection(
            store_settings(statement_timeout, local=True), statement_timeout, limits
        )
    else:
        arguments["connection_class"] = deadline_bound(DeadlineBoundConnection, limits)
        # In the same message as the settings: no round trip of its own.
        settings = store_settings(statement_timeout, local=False)
        arguments[_OPENER] = _opener(f"DEALLOCATE ALL; {settings}")
    return arguments
