"""A user found by address through a back end's own search: only a hit whose address is one
with the address asked (``email_key``) counts, whatever the back end folds or matches (an
outside server may read the Kelvin sign as "k", or search by substring)."""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Iterable
from typing import TypeVar

from kavex.core.email_address import email_key, email_spellings

__all__ = ["holder_of_address"]

RecordT = TypeVar("RecordT")


async def holder_of_address(
    address: str,
    search: Callable[[str], Awaitable[Iterable[RecordT]]],
    address_of: Callable[[RecordT], object],
) -> RecordT | None:
    """The first record ``search`` answers, under ``address`` as given and then under each
    other spelling of it, whose address (``address_of``) is one with ``address``; none for an
    empty address, which is sent nowhere."""
    if not address:
        return None
    key = email_key(address)
    for spelling in dict.fromkeys((address, *email_spellings(address))):
        for record in await search(spelling):
            found = address_of(record)
            if isinstance(found, str) and email_key(found) == key:
                return record
    return None
