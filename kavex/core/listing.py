"""A listing read whole from an outside service that pages it: the records a caller selects,
past its offset and up to its limit, read page after page until enough are found or the
listing ends, and never more than ``MAX_LISTED`` records of it.

The pages come from the service's own paging (Keycloak's ``first`` and ``max``, Stack Auth's
cursor); each provider ends them where the service says the listing ends (a short page, no
next cursor). A page that brings no record not read before says nothing of the end: the pages
after it are followed, up to ``MAX_FRUITLESS_PAGES`` of them in a row, beyond which the
listing is an outage (a service that ignores the paging asked for answers every page with the
same records). So is a listing still going at the bound: never a silent part of it, since a
caller paging until a short page, a search and an address look-up would each take what was
read for the whole.
"""

from __future__ import annotations

from collections.abc import AsyncIterable, Callable, Sequence
from typing import TYPE_CHECKING, TypeVar

from kavex.core.exceptions import ProviderUnavailableError

if TYPE_CHECKING:
    from kavex.core.types.user import User

__all__ = ["MAX_FRUITLESS_PAGES", "MAX_LISTED", "search_matcher", "selected_from"]

# The most records one listing, search or look-up reads of a service.
MAX_LISTED = 10_000
# The most pages in a row that bring no new record a listing follows while the service names
# more.
MAX_FRUITLESS_PAGES = 10

RecordT = TypeVar("RecordT")
SelectedT = TypeVar("SelectedT")


async def selected_from(
    pages: AsyncIterable[Sequence[RecordT]],
    id_of: Callable[[RecordT], object],
    select: Callable[[RecordT], SelectedT | None],
    *,
    offset: int = 0,
    limit: int | None = None,
    listing: str,
    provider: str,
    most: int | None = None,
    most_setting: str | None = None,
    narrowable: bool = True,
) -> list[SelectedT]:
    """What ``select`` makes of the records of ``pages`` it keeps (None: left out), in their
    order, past the first ``offset`` of them and at most ``limit`` (all without one). A record
    is read once, by its id (``id_of``), whatever page brings it again. ``ProviderUnavailableError`` names
    ``listing`` when more than ``most`` records would be read (``MAX_LISTED`` unless the
    setting ``most_setting`` gives another bound, which the refusal then names); the refusal
    says to narrow the listing (an organisation, a search) unless it is not ``narrowable``, as
    a search, whose text already narrows it."""
    bound = MAX_LISTED if most is None else most
    skip = max(offset, 0)
    selected: list[SelectedT] = []
    if limit is not None and limit <= 0:
        return selected
    seen: set[str] = set()
    read = fruitless = 0
    async for page in pages:
        if fruitless >= MAX_FRUITLESS_PAGES:
            raise ProviderUnavailableError(
                f"{listing} went on for {fruitless} pages without a record not read before, "
                "and the service names yet another (it may ignore the paging asked for): the "
                "listing is refused rather than answered in part.",
                provider=provider,
            )
        fresh = False
        for record in page:
            key = id_of(record)
            # A record without an id of text is handed on as it is, for ``select`` to judge
            # (a listing's mapper refuses it, an address look-up counts it as no account).
            if isinstance(key, str) and key in seen:
                continue  # a page that brings a record again, or brings it twice
            if read >= bound:
                raise _beyond_bound(listing, provider, bound, most_setting, narrowable)
            if isinstance(key, str):
                seen.add(key)
            read += 1
            fresh = True
            kept = select(record)
            if kept is None:
                continue
            if skip:
                skip -= 1
                continue
            selected.append(kept)
            if limit is not None and len(selected) >= limit:
                return selected
        fruitless = 0 if fresh else fruitless + 1
    return selected


def _beyond_bound(
    listing: str, provider: str, bound: int, setting: str | None, narrowable: bool
) -> ProviderUnavailableError:
    remedies = [f"raise {setting}"] if setting is not None else []
    if narrowable:
        remedies.append("narrow it (an organisation, a search)")
    remedy = ", or ".join([*remedies, "read the service directly"])
    return ProviderUnavailableError(
        f"{listing} goes on beyond {bound} records, the most Kavex reads of one listing "
        f"({setting or 'kavex.core.listing.MAX_LISTED'}): it is refused rather than answered in "
        f"part. {remedy[0].upper()}{remedy[1:]}.",
        provider=provider,
    )


def search_matcher(query: str) -> Callable[[User], bool]:
    """Whether a user is one a search for ``query`` finds: its e-mail or display name
    contains it, in any case."""
    needle = query.lower()

    def matches(user: User) -> bool:
        return bool(
            (user.email and needle in user.email.lower())
            or (user.display_name and needle in user.display_name.lower())
        )

    return matches
