"""The outcomes of the credential checks made for one web request, so that each credential is
checked once however many guards, dependencies and authentication classes ask about it.

A web integration keeps one ``RequestChecks`` on each request and drops it with the request.
An entry is found only for the same gateway and the same key (the kind of check and every
value it was made with, the credential included); a finished check's outcome is kept, and so
is an outage it met (``ProviderUnavailableError``), raised again to every later asker instead
of waiting for the provider a second time. A check that raised anything else is made again by
whoever asks next.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Hashable
from typing import Any, NamedTuple, TypeVar

from kavex.core.exceptions import ProviderUnavailableError

__all__ = ["Kept", "RequestChecks"]

T = TypeVar("T")


class Kept(NamedTuple):
    """A kept outcome (which may itself be None: a key that matched nothing, say)."""

    outcome: Any


class RequestChecks:
    """The finished credential checks of one request, by gateway and key."""

    def __init__(self) -> None:
        # Each entry holds its gateway, so the gateway's id is not reused while the entry lives.
        self._outcomes: dict[tuple[Hashable, ...], tuple[object, Any]] = {}

    def kept(self, gateway: object, key: tuple[Hashable, ...]) -> Kept | None:
        entry = self._outcomes.get((id(gateway), *key))
        return None if entry is None else Kept(entry[1])

    def keep(self, gateway: object, key: tuple[Hashable, ...], outcome: Any) -> None:
        self._outcomes[(id(gateway), *key)] = (gateway, outcome)

    async def once(
        self, gateway: object, key: tuple[Hashable, ...], check: Callable[[], Awaitable[T]]
    ) -> T:
        """The kept outcome, else the outcome of ``check``, kept for the next caller."""
        found = self.kept(gateway, key)
        if found is not None:
            if isinstance(found.outcome, _Outage):
                raise found.outcome.error
            kept: T = found.outcome
            return kept
        try:
            outcome = await check()
        except ProviderUnavailableError as exc:
            self.keep(gateway, key, _Outage(exc))
            raise
        self.keep(gateway, key, outcome)
        return outcome


class _Outage(NamedTuple):
    """The outage a check met, kept in the place of an outcome."""

    error: ProviderUnavailableError
