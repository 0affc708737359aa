"""Sessions for the hot single-statement reads of the native store (user and session look-ups).

Outside a transaction a read can be sent again (``read_outside_transaction``): one whose
prepared statement the server no longer takes, since a column it returns changed its type
meanwhile, is prepared anew and sent once more, rather than failing the one request that met
it. (One whose connection the server or the network ended under it is sent once more on a
fresh connection by the engine itself: ``ended_connections``.)
"""

from __future__ import annotations

from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, TypeVar

from sqlalchemy.exc import DBAPIError

from kavex.providers.native.reachability import plan_went_stale

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

__all__ = ["plan_went_stale", "read_only_session", "read_outside_transaction"]

T = TypeVar("T")


@asynccontextmanager
async def read_only_session(
    factory: async_sessionmaker[AsyncSession],
) -> AsyncIterator[AsyncSession]:
    """A session whose statements run outside a transaction, each on its own.

    A read of one statement then costs one round trip to the server, not three (BEGIN, the
    statement, ROLLBACK). Only for reads: nothing written here could be rolled back.
    """
    async with factory() as session:
        await session.connection(execution_options={"isolation_level": "AUTOCOMMIT"})
        yield session


async def read_outside_transaction(
    factory: async_sessionmaker[AsyncSession], read: Callable[[AsyncSession], Awaitable[T]]
) -> T:
    """What ``read`` reads in a ``read_only_session``; sent once more when a statement's plan
    went stale (see ``plan_went_stale``)."""
    try:
        async with read_only_session(factory) as session:
            return await read(session)
    except DBAPIError as exc:
        if not plan_went_stale(exc):
            raise
    async with read_only_session(factory) as session:
        return await read(session)
