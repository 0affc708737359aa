"""A user found by address through a back end's own search: only a hit whose address is one
with the address asked (``email_key``) counts, whatever the back end folds or matches (an
outside server may read the Kelvin sign as "k", or search by substring). An address that
several accounts hold (a realm may allow duplicate addresses) names none of them, so that
nobody is linked or logged in by it as whichever account the back end lists first."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable, Iterable, Sequence
from typing import TypeVar

from kavex.core.email_address import email_key, email_spellings

__all__ = ["holder_of_address", "holders_of_address", "sole_holder"]

logger = logging.getLogger(__name__)

RecordT = TypeVar("RecordT")


async def holders_of_address(
    address: str,
    search: Callable[[str], Awaitable[Iterable[RecordT]]],
    address_of: Callable[[RecordT], object],
    id_of: Callable[[RecordT], object],
) -> list[RecordT]:
    """Each distinct record (by ``id_of``) that ``search`` answers, under ``address`` as given
    and under each other spelling of it, whose address (``address_of``) is one with
    ``address``; a record found under two spellings is one holder, and a hit without an id of
    text is no account at all. Nobody for an empty address, which is sent nowhere."""
    if not address:
        return []
    key = email_key(address)
    holders: dict[str, RecordT] = {}
    for spelling in dict.fromkeys((address, *email_spellings(address))):
        for record in await search(spelling):
            found, record_id = address_of(record), id_of(record)
            if (
                isinstance(found, str)
                and isinstance(record_id, str)
                and record_id
                and email_key(found) == key
            ):
                holders.setdefault(record_id, record)
    return list(holders.values())


async def holder_of_address(
    address: str,
    search: Callable[[str], Awaitable[Iterable[RecordT]]],
    address_of: Callable[[RecordT], object],
    id_of: Callable[[RecordT], object],
) -> RecordT | None:
    """The one holder of ``address`` (``holders_of_address``), or none where nobody holds it
    or several accounts do."""
    holders = await holders_of_address(address, search, address_of, id_of)
    if len(holders) > 1:
        # The address itself stays out of the log: it is personal data of several people.
        logger.warning("An address is held by %d accounts; it names none of them", len(holders))
    return sole_holder(holders)


def sole_holder(holders: Sequence[RecordT]) -> RecordT | None:
    """The account an address names, of the accounts that hold it: the one holder; none where
    nobody holds it, or where several do. The rule of every road that finds an account by
    its address; each says in its own words why it found none."""
    return holders[0] if len(holders) == 1 else None
