"""Sessions for the hot single-statement reads of the native store (user and session look-ups)."""

from __future__ import annotations

from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

__all__ = ["read_only_session"]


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
