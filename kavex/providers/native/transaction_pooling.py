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
"""

from __future__ import annotations

from functools import cache
from typing import Any

import asyncpg
from asyncpg.prepared_stmt import PreparedStatement

__all__ = ["transaction_pooled_connection"]

# The hot reads are a handful of statements; anything beyond this is sent as the driver sends
# any other statement.
_KEPT_READS = 32


class _TransactionPooledConnection(asyncpg.Connection):
    __slots__ = ("_kept_reads",)

    # Set on each class ``transaction_pooled_connection`` makes.
    _transaction_settings: str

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

    async def fetch(self, query: str, *args: Any, **options: Any) -> list[Any]:
        if options.get("record_class") is not None:
            return list(await super().fetch(query, *args, **options))
        timeout = options.get("timeout")
        statement = self._kept_reads.get(query)
        if statement is None:
            statement = await self.prepare(query, timeout=timeout)
            if len(self._kept_reads) < _KEPT_READS:
                self._kept_reads[query] = statement
        return list(await statement.fetch(*args, timeout=timeout))


@cache
def transaction_pooled_connection(transaction_settings: str) -> type[asyncpg.Connection]:
    """The connection class for a pooler in transaction mode whose transactions begin with
    ``transaction_settings`` (a statement of ``SET LOCAL``'s effect)."""
    return type(
        "TransactionPooledConnection",
        (_TransactionPooledConnection,),
        {"__slots__": (), "_transaction_settings": transaction_settings},
    )
