"""Listings, searches and address look-ups of Stack Auth are whole: the service pages its users
by cursor, and with more of them than a page each call follows the cursor as far as its
``offset`` and ``limit`` need, a search finds the member listed last, an address is found
behind a page of addresses that contain it, a page that brings nothing new but names a next
one is followed (users, teams, a team's members and a member's permissions alike), and a
listing whose paging goes round, that names page after page without a new record or that goes
beyond the bound is an outage, never a part of it. On the stand-in, which pages as the service documents it, and
behind a scripted pager."""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Sequence
from typing import Any

import pytest

from kavex.core import listing as listing_bounds
from kavex.core.exceptions import ProviderUnavailableError, UserAlreadyExistsError
from kavex.core.types import Organization, User, UserCreateInput
from kavex.providers.stackauth.provider import StackAuthProvider
from tests.support.caller_text_calls import HOSTILE, text_faults
from tests.support.stackauth_standin import Fault, StackAuthStandIn

TEAM = "t-crowd"
MEMBERS, OTHERS = 130, 8


@pytest.fixture
def members(standin: StackAuthStandIn) -> list[str]:
    """130 members of the team, 8 users of no team among them; the members' ids in order."""
    standin.add_team("Crowd", TEAM)
    ids: list[str] = []
    for index in range(MEMBERS + OTHERS):
        last = index == MEMBERS + OTHERS - 1
        user = standin.add_user(
            f"crowd-{index:03d}@example.com", "Zebulon Last" if last else f"Member {index}"
        )
        # The others stand among the first page's users, so one page holds fewer members.
        if index % 12 == 5 and index - len(ids) < OTHERS:
            continue
        standin.join(TEAM, user["id"])
        ids.append(user["id"])
    assert len(ids) == MEMBERS
    return ids


async def test_the_users_of_a_team_are_listed_whole(
    provider: StackAuthProvider, standin: StackAuthStandIn, members: list[str]
) -> None:
    first = await provider.list_users(TEAM, offset=0, limit=100)
    assert [user.id for user in first] == members[:100]
    paged: list[str] = []
    while True:
        page = await provider.list_users(TEAM, offset=len(paged), limit=50)
        paged += [user.id for user in page]
        if len(page) < 50:
            break
    assert paged == members
    members_page = await provider.get_organization_members(TEAM, offset=120, limit=5)
    assert [user.id for user in members_page] == members[120:125]
    found = await provider.search_users("zebulon", TEAM)
    assert [user.id for user in found] == [members[-1]]


async def test_an_address_is_found_behind_a_page_of_addresses_that_contain_it(
    provider: StackAuthProvider, standin: StackAuthStandIn
) -> None:
    standin.add_team("Docs", "t-docs")
    for index in range(120):
        standin.add_user(f"x{index:03d}ana@example.com")
    holder = standin.add_user("ana@example.com", "Ana Holder")
    standin.join("t-docs", holder["id"])
    user = await provider.get_user_by_email("ana@example.com", "t-docs")
    assert user is not None and user.id == holder["id"]
    with pytest.raises(UserAlreadyExistsError):
        await provider.create_user(UserCreateInput(email="ana@example.com"), "t-docs")
    assert standin.seen("POST", "/api/v1/users") == []


# Each listing the service pages: where it is, and how Kavex reads it whole.
PAGED: dict[str, tuple[str, Callable[[StackAuthProvider], Awaitable[list[str]]]]] = {
    "users": (
        "/api/v1/users",
        lambda provider: _ids(provider.list_users(TEAM, offset=0, limit=1000)),
    ),
    "teams": (
        "/api/v1/teams",
        lambda provider: _ids(provider.list_organizations(offset=0, limit=1000)),
    ),
    "members": (
        f"/api/v1/teams/{TEAM}/users",
        lambda provider: _item_ids(provider._client.get_team_members(TEAM)),
    ),
}


async def _ids(listed: Awaitable[Sequence[User | Organization]]) -> list[str]:
    return [record.id for record in await listed]


async def _item_ids(items: Awaitable[list[dict[str, Any]]]) -> list[str]:
    return [item["id"] for item in await items]


def _record(listing: str, index: int) -> dict[str, object]:
    if listing == "teams":
        return {"id": f"t-{index}", "display_name": f"Team {index}", "created_at_millis": 1}
    return _listed(index)


@pytest.mark.parametrize("listing", PAGED)
async def test_a_page_that_brings_nothing_but_names_a_next_one_is_followed(
    provider: StackAuthProvider, standin: StackAuthStandIn, listing: str
) -> None:
    path, read = PAGED[listing]
    first, last = [_record(listing, i) for i in range(3)], [_record(listing, i) for i in (3, 4)]
    # An empty page, then one of records read already, each naming the next.
    pages = {None: (first, "c2"), "c2": ([], "c3"), "c3": (first[1:], "c4"), "c4": (last, None)}
    standin.page("GET", path, pages)
    assert await read(provider) == [str(record["id"]) for record in first + last]
    asked = [dict(seen.query).get("cursor") for seen in standin.seen("GET", path)]
    assert asked == [None, "c2", "c3", "c4"]


def _going_round(listing: str) -> dict[str | None, tuple[list[Any], str | None]]:
    return {None: ([_record(listing, 1)], "c2"), "c2": ([_record(listing, 2)], "c2")}


def _endless(listing: str) -> dict[str | None, tuple[list[Any], str | None]]:
    pages: dict[str | None, tuple[list[Any], str | None]] = {None: ([_record(listing, 1)], "c0")}
    for index in range(listing_bounds.MAX_FRUITLESS_PAGES + 5):
        pages[f"c{index}"] = ([], f"c{index + 1}")
    return pages


@pytest.mark.parametrize("listing", PAGED)
@pytest.mark.parametrize(
    ("script", "outage", "pages_read"),
    [
        pytest.param(_going_round, "named a page .* it had answered before", 2, id="round"),
        pytest.param(
            _endless,
            "went on for 10 pages without a record not read before",
            listing_bounds.MAX_FRUITLESS_PAGES + 2,
            id="endless",
        ),
    ],
)
async def test_a_listing_that_pages_without_end_is_an_outage(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    listing: str,
    script: Callable[[str], dict[str | None, tuple[list[Any], str | None]]],
    outage: str,
    pages_read: int,
) -> None:
    path, read = PAGED[listing]
    standin.page("GET", path, script(listing))
    with pytest.raises(ProviderUnavailableError, match=outage) as raised:
        await read(provider)
    assert raised.value.details["provider"] == "stackauth"
    assert len(standin.seen("GET", path)) == pages_read


async def test_a_listing_beyond_the_bound_is_an_outage(
    provider: StackAuthProvider, members: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(listing_bounds, "MAX_LISTED", 100)
    assert len(await provider.list_users(TEAM, offset=0, limit=100)) == 100
    with pytest.raises(ProviderUnavailableError, match="beyond 100 records"):
        await provider.list_users(TEAM, offset=100, limit=100)
    with pytest.raises(ProviderUnavailableError, match="beyond 100 records"):
        await provider.search_users("zebulon", TEAM)


def _listed(index: int, **fields: object) -> dict[str, object]:
    """A user record as the service lists it."""
    return {
        "id": f"u-{index}",
        "primary_email": f"u{index}@example.com",
        "display_name": f"User {index}",
        "primary_email_verified": True,
        "signed_up_at_millis": 1_700_000_000_000,
        **fields,
    }


@pytest.mark.parametrize(
    ("items", "listed"),
    [
        pytest.param([_listed(1), _listed(1), _listed(2)], ["u-1", "u-2"], id="a record twice"),
        pytest.param([_listed(1), _listed(2, id=["u-2"])], None, id="an id that is a list"),
        pytest.param(
            [_listed(1), _listed(2, id={"id": "u-2"})], None, id="an id that is an object"
        ),
    ],
)
async def test_a_page_s_records_are_read_once_by_their_id(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    items: list[dict[str, object]],
    listed: list[str] | None,
) -> None:
    page = {"items": items, "pagination": {"next_cursor": None}}
    standin.fail("GET", "/api/v1/users", Fault(status=200, body=page))
    if listed is None:
        with pytest.raises(ProviderUnavailableError, match='"id" is no non-empty text'):
            await provider.list_users(TEAM)
    else:
        assert [user.id for user in await provider.list_users(TEAM)] == listed


async def test_the_teams_are_listed_by_offset_and_limit(
    provider: StackAuthProvider, standin: StackAuthStandIn
) -> None:
    teams = [standin.add_team(f"Team {index}", f"t-{index}")["id"] for index in range(5)]
    paged: list[str] = []
    # A caller pages until a short page; three pages hold the five.
    for _ in range(3):
        page = await provider.list_organizations(offset=len(paged), limit=2)
        paged += [organization.id for organization in page]
    assert paged == teams
    assert await provider.list_organizations(offset=0, limit=0) == []


async def test_a_teams_listing_that_names_a_next_page_is_read_to_its_end(
    provider: StackAuthProvider, standin: StackAuthStandIn
) -> None:
    first = standin.add_team("First", "t-first")
    standin.add_team("Late", "t-late")
    holder = standin.add_user("ana@example.com", "Ana")
    standin.join("t-first", holder["id"])
    standin.join("t-late", holder["id"])
    # The service's first page of her teams names the next; the stand-in then answers it.
    paged = {"items": [first], "pagination": {"next_cursor": "page-2"}}
    standin.fail("GET", "/api/v1/teams", Fault(status=200, body=paged, times=1))
    member = await provider.get_user_by_id(holder["id"], "t-late")
    assert member is not None and member.id == holder["id"]
    asked = standin.seen("GET", "/api/v1/teams")
    assert [dict(seen.query).get("cursor") for seen in asked] == [None, "page-2"]


# The roads that read a member's team permissions: her session (her own, under client access)
# and the user as a member of the team (hers in it, under server access).
PERMISSION_ROADS: dict[str, Callable[[StackAuthProvider, str], Awaitable[User | None]]] = {
    "session": lambda provider, token: provider.validate_session(token, TEAM),
    "member": lambda provider, token: provider.get_user_by_id("u-perm", TEAM),
}


@pytest.mark.parametrize("road", PERMISSION_ROADS)
async def test_a_member_s_permissions_are_read_to_the_listing_s_end(
    provider: StackAuthProvider, standin: StackAuthStandIn, road: str
) -> None:
    standin.add_team("Crowd", TEAM)
    standin.add_team("Other", "t-other")
    standin.add_user("perm@example.com", "Perm", id="u-perm")
    standin.join(TEAM, "u-perm")
    token = standin.issue_token("u-perm")

    def held(team: str, *ids: str) -> list[dict[str, str]]:
        return [{"id": grant, "team_id": team, "user_id": "u-perm"} for grant in ids]

    # The same permission in another team first, then hers past an empty page.
    pages: dict[str | None, tuple[list[Any], str | None]] = {
        None: (held("t-other", "admin") + held(TEAM, "$read_members"), "c2"),
        "c2": ([], "c3"),
        "c3": (held(TEAM, "admin"), None),
    }
    standin.page("GET", "/api/v1/team-permissions", pages)
    user = await PERMISSION_ROADS[road](provider, token)
    assert user is not None and user.permissions == ["$read_members", "admin"]
    asked = standin.seen("GET", "/api/v1/team-permissions")
    assert [dict(seen.query).get("cursor") for seen in asked] == [None, "c2", "c3"]


async def test_a_listing_named_by_a_callers_ids_shows_them_escaped_and_cut(
    provider: StackAuthProvider, standin: StackAuthStandIn
) -> None:
    # A team whose id is a caller's forged text, and permissions whose pages past the first
    # bring nothing without end: the outage names the listing by the member's and the team's.
    team_id = HOSTILE["separators"]
    standin.add_team("Forged", team_id)
    standin.add_user("member@forged.example", "Member", id="u-forged")
    standin.join(team_id, "u-forged")
    pages = _endless("members")
    pages[None] = ([{"team_id": team_id, "user_id": "u-forged", "id": "p-1"}], "c0")
    standin.page("GET", "/api/v1/team-permissions", pages)
    with pytest.raises(ProviderUnavailableError, match="went on for") as raised:
        await provider.get_user_by_id("u-forged", team_id)
    assert not text_faults("the outage", str(raised.value))
