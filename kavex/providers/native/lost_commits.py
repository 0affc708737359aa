"""A write whose COMMIT got no answer is answered as the server carried it out, not as an
outage.

A COMMIT the server carried out can lose its answer on the way back (the connection ended,
reset, or silent past the client's limit), and a COMMIT sent into an ended connection never
arrives: the client cannot tell the two apart, and no COMMIT is ever sent again
(``ended_connections``). The server can: each write transaction reads its own id
(``pg_current_xact_id()``) just before its COMMIT, and when the COMMIT gets no answer the
server's record of that id (``pg_xact_status``), asked on a fresh connection, tells.
Committed, the write took and the caller is answered from the values it wrote; aborted, it
did not, and the caller gets the outage. Never "failed" for a key that works, nor a secret
that does not.

While the server has the transaction in progress (its process ending, the COMMIT under way,
or still in the network), the store asks again, for a bounded time. A COMMIT the network holds
cannot take after the store gave up: with its id the transaction sets its own
``idle_in_transaction_session_timeout`` to the statement bound, so the server ends it when the
COMMIT has not arrived by then. Nothing is ended from outside, by process id or otherwise: a
pooler may hand that server process to another client the moment the COMMIT lands. Past the
bound, or with the database still away, the outage stands. The status is read under the use
that sent the COMMIT: the circuit a COMMIT without an answer may have opened lets it through.

Once the COMMIT is answered nothing more is asked of the database: what the caller is answered
with is in hand (the mapper fetches what the server fills in, ``models``), so an ended
connection after a COMMIT that took never turns the write into an outage.
"""

from __future__ import annotations

import asyncio
from time import monotonic
from typing import TYPE_CHECKING

from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncEngine

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native.circuit import continuing
from kavex.providers.native.connection_setup import milliseconds
from kavex.providers.native.reachability import TimeLimits, time_limits

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession

__all__ = ["commit_settled"]

_OWN_ID = "SELECT pg_current_xact_id()::text"
_IDLE_LIMIT = ", set_config('idle_in_transaction_session_timeout', :idle, true)"
# NULL for an id this server never gave out (a replica promoted behind, another server behind a
# pooler), where pg_xact_status itself refuses it as in the future: no telling either way.
_STATUS = text(
    "SELECT CASE WHEN asked < pg_snapshot_xmax(pg_current_snapshot())"
    " THEN pg_xact_status(asked) END"
    " FROM (SELECT CAST(CAST(:xid AS text) AS xid8) AS asked) AS given"
)
_COMMITTED = "committed"
_IN_PROGRESS = "in progress"
# How often the status of a transaction in progress is asked again (seconds).
_ASKED_EVERY = 0.05


async def _status(engine: AsyncEngine, xid: str) -> str | None:
    async with engine.connect() as connection:
        status = (await connection.execute(_STATUS, {"xid": xid})).scalar()
    return None if status is None else str(status)


async def _took(engine: AsyncEngine, xid: str, bound: float) -> bool:
    """Whether the server committed transaction ``xid``, asked for up to ``bound`` seconds
    while it is in progress; False when it aborted it, or cannot tell in time."""
    give_up = monotonic() + bound
    while True:
        try:
            status = await _status(engine, xid)
        except ProviderUnavailableError:
            return False  # the database still away: no telling
        if status != _IN_PROGRESS or monotonic() >= give_up:
            return status == _COMMITTED
        await asyncio.sleep(_ASKED_EVERY)


def _settle_bound(limits: TimeLimits | None) -> float:
    """How long a lost COMMIT's outcome is waited for: about one use's longest wait, the
    transaction's own idle limit within it; within a request, what it has left."""
    return 0.0 if limits is None else limits.wait(limits.budget)


async def commit_settled(session: AsyncSession) -> None:
    """Commit ``session``'s transaction, returning once the server committed it: the COMMIT
    answered, or the server's record of the transaction saying so after an answer that was
    lost. ``ProviderUnavailableError`` when it did not take, or the store cannot tell."""
    engine = session.bind
    if not isinstance(engine, AsyncEngine):
        # Joined to a transaction its caller holds open (the command line's key commands):
        # this COMMIT is a savepoint's, the caller's COMMIT the one that counts, and no idle
        # limit of this one's may end that transaction while the caller works.
        await session.commit()
        return
    limits = time_limits(engine.sync_engine)
    await session.flush()  # what the transaction writes is sent before its id is read
    if limits is None or limits.statement is None:
        own_id, parameters = text(_OWN_ID), {}
    else:
        own_id, parameters = text(_OWN_ID + _IDLE_LIMIT), {"idle": milliseconds(limits.statement)}
    xid = (await session.execute(own_id, parameters)).scalar_one()
    try:
        await session.commit()
    except ProviderUnavailableError as outage:
        with continuing():
            took = await _took(engine, xid, _settle_bound(limits))
        if not took:
            raise outage
