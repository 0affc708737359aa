"""The driver's connections of the store, each statement cut at the time the request's
deadline gives it.

The toolkit sends its statements (a transaction's BEGIN and COMMIT, a read, a ping) without a
limit of their own, so the driver gives each its ``command_timeout`` whole, however little the
request has left: a slow database then held a request for one limit per statement. Here the
driver's default limit is read as each statement starts, as what the request's deadline leaves
of the client's limit (``reachability.TimeLimits``); once nothing is left the statement is not
sent at all, an outage of the request's time. A statement cut so is ended by the driver, which
has the server cancel it, and its connection is discarded as any other without an answer.
"""

from __future__ import annotations

from typing import Any

import asyncpg

from kavex.providers.native.reachability import TimeLimits, out_of_time

__all__ = ["DeadlineBoundConnection", "deadline_bound"]


class DeadlineBoundConnection(asyncpg.Connection):
    """asyncpg's connection whose default limit on a statement is the request's share."""

    __slots__ = ("_driver_settings",)

    # Set on each class ``deadline_bound`` makes: the engine's limits.
    _limits: TimeLimits | None = None

    # The driver reads its settings here as each statement starts; they are its own but for
    # the limit.
    @property
    def _config(self) -> Any:
        settings = self._driver_settings
        limit = settings.command_timeout
        limits = self._limits
        if limit is None or limits is None:
            return settings
        seconds = limits.wait(limit)
        if seconds <= 0:
            raise out_of_time()
        return settings if seconds >= limit else settings._replace(command_timeout=seconds)

    @_config.setter
    def _config(self, settings: Any) -> None:
        self._driver_settings = settings


def deadline_bound(
    base: type[DeadlineBoundConnection], limits: TimeLimits | None, **attributes: Any
) -> type[asyncpg.Connection]:
    """A class of ``base`` for one engine's connections, bound by its ``limits``, with
    ``attributes`` set."""
    return type(
        base.__name__.lstrip("_"),
        (base,),
        {"__slots__": (), "_limits": limits, **attributes},
    )
