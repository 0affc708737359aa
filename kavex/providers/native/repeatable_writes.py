"""Writes a read makes on the side, each the same however often it is sent: a stamp of a last
use (an API key's, an external identity's), the clearing of a grace period found over.

Such a write sets what it sets only where the row still holds what the read found (the time of
this use where the row's is older, the grace values that were read), so it runs in a
transaction of its own and is sent once more on a fresh connection when its connection ended
under it, its COMMIT among it, whether or not the first took: the read it follows is answered
while the database is, never failed by the end of one connection (``ended_connections``
resends only what cannot have taken). Any other failure, and a second ended connection, is the
outage it was.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.reachability import connection_ended

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker
    from sqlalchemy.sql import Executable

__all__ = ["write_repeatable"]


async def _write(factory: async_sessionmaker[AsyncSession], statement: Executable) -> None:
    async with factory() as session:
        await session.execute(statement)
        await session.commit()


async def write_repeatable(
    factory: async_sessionmaker[AsyncSession], statement: Executable
) -> None:
    """Run ``statement`` (an UPDATE of the same effect however often it runs) in a transaction
    of its own; once more when its connection ended under it."""
    try:
        await _write(factory, statement)
    except ProviderUnavailableError as outage:
        cause = outage.__cause__
        if cause is None or not connection_ended(cause):
            raise
        await _write(factory, statement)
