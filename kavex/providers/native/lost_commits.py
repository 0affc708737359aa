"""A write whose COMMIT got no answer is answered as it happened, not as an outage.

A COMMIT the server carried out can lose its answer on the way back (the connection ended,
reset, or silent past the client's limit), and a COMMIT sent into an ended connection never
arrives: the client cannot tell the two apart, and no COMMIT is ever sent again
(``ended_connections``). So an operation that made a record under an id it chose (a key, an
agent, a rotation's new hash) reads the record back by that id on a fresh connection: found
as it was written, the write took and the caller gets the record; not found, it did not, and
the caller gets the outage. The caller is never told "failed" for a key that works, nor
handed a secret that does not.

What tells the server's outcome is the record's own row, once the lost transaction is over:
a COMMIT the network still holds, or one the server is still carrying out, would take after a
read-back that found nothing (an insert not yet committed is seen by no one, and waited for by
no read). So the read-back first ends the server connection of the lost transaction while it
is still in that transaction, and waits for it to be gone: a COMMIT not carried out by then
never is. The connection is named by its server process and its transaction's start, both
read in the transaction itself (behind a pooler too, where the client's connection names no
server process), so that no other transaction of that process is ended. A read-back that
cannot be made (the database still away, the lost transaction not ended in time) leaves the
outage as it was. The read-back finishes the use that sent the COMMIT: the circuit a COMMIT
without an answer may have opened lets it through.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, TypeVar, cast

from sqlalchemy import text

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.circuit import continuing

if TYPE_CHECKING:
    from datetime import datetime

    from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession

__all__ = ["commit_or_read_back"]

T = TypeVar("T")

_WHICH = text("SELECT pg_backend_pid(), now()")
# At most this long for the lost transaction's server process to be gone (milliseconds).
_END_WAIT_MS = 5000
_END = text(
    "SELECT pg_terminate_backend(pid, :wait) FROM pg_stat_activity"
    " WHERE pid = :pid AND xact_start = :began"
)


async def _ended(engine: AsyncEngine, pid: int, began: datetime) -> bool:
    """Whether the transaction of server process ``pid`` begun at ``began`` is over: ended
    now when it was still under way."""
    async with engine.connect() as connection:
        result = await connection.execute(_END, {"pid": pid, "began": began, "wait": _END_WAIT_MS})
        verdict = result.scalar()
    return verdict is None or bool(verdict)


async def commit_or_read_back(
    session: AsyncSession, read_back: Callable[[], Awaitable[T | None]]
) -> T | None:
    """Commit ``session``'s transaction: None once the COMMIT is answered. When the store
    cannot tell whether it took (``ProviderUnavailableError``), what ``read_back`` finds of
    the write on a fresh session, once the transaction is over; the outage stands when it
    finds nothing, or cannot look."""
    pid, began = (await session.execute(_WHICH)).one()
    engine = cast("AsyncEngine", session.bind)  # the store's sessions are bound to its engine
    try:
        await session.commit()
    except ProviderUnavailableError as outage:
        try:
            with continuing():
                found = await read_back() if await _ended(engine, pid, began) else None
        except ProviderUnavailableError:
            found = None  # the database still away: no telling
        if found is None:
            raise outage
        return found
    return None
