"""Which failures of the native store mean "the database cannot be reached now".

Both roads end in ``ProviderUnavailableError``: a connection that cannot be opened (refused,
timed out, the server starting or stopping, no connection slot left) and a connection lost
under a statement. Every native operation runs on the one engine, so none can take an outage
for a missing row or a refused credential; the schema bootstrap, which runs on its own
driver, asks the engine (``raise_if_unreachable``) when it fails. Other database errors keep
their own form.
"""

from __future__ import annotations

from typing import Any

from asyncpg import exceptions as asyncpg_errors
from sqlalchemy import event, text
from sqlalchemy.engine import Dialect, ExceptionContext
from sqlalchemy.ext.asyncio import AsyncEngine

from kavex.core.exceptions import ProviderUnavailableError

__all__ = ["raise_if_unreachable", "watch_reachability"]

PROVIDER_NAME = "postgresql"

# What opening a connection raises when no server answers, or none takes a connection now.
_CANNOT_CONNECT = (
    OSError,  # refused, unreachable host, name not resolved, time-out
    asyncpg_errors.CannotConnectNowError,
    asyncpg_errors.TooManyConnectionsError,
    asyncpg_errors.PostgresConnectionError,
)


def _unreachable(what: str, cause: BaseException) -> ProviderUnavailableError:
    # The kind of failure only: a driver's text may quote the host, user or URL.
    return ProviderUnavailableError(
        f"The PostgreSQL store cannot be reached: {what} ({type(cause).__name__})",
        provider=PROVIDER_NAME,
    )


def _connect(dialect: Dialect, record: Any, cargs: Any, cparams: Any) -> Any:
    try:
        return dialect.connect(*cargs, **cparams)
    except _CANNOT_CONNECT as exc:
        raise _unreachable("no connection could be opened", exc) from exc


def _lost_connection(context: ExceptionContext) -> None:
    if context.is_disconnect:
        # Raised from here, the pool still discards the broken connection first.
        raise _unreachable("the connection was lost", context.original_exception) from None


def watch_reachability(engine: AsyncEngine) -> None:
    """Have ``engine`` raise ``ProviderUnavailableError`` for an unreachable database."""
    event.listen(engine.sync_engine, "do_connect", _connect)
    event.listen(engine.sync_engine, "handle_error", _lost_connection)


async def raise_if_unreachable(engine: AsyncEngine) -> None:
    """Raise ``ProviderUnavailableError`` when the database of a watched ``engine`` cannot be
    reached now; return when it answers.

    For work that goes around the engine, such as the psycopg2 migration runner: that driver
    names an unreachable server in words only, so the engine's own connection decides.
    """
    async with engine.connect() as connection:
        await connection.execute(text("SELECT 1"))
