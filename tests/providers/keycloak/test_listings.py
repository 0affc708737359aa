"""Listings and searches of the realm's users are whole: with more users of an organisation than
a page of the realm holds, and users of another organisation among them, ``list_users`` honours
``offset`` and ``limit`` over the organisation's users alone, a caller paging until a short page
gets every one of them once, a search finds the one the realm lists last, and a listing beyond
the bound is an outage, never a part of it. On the real realm."""

from __future__ import annotations

import secrets
from collections.abc import Iterator

import httpx
import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import KeycloakServer
from tests.support.keycloak_standin import Reply, StandIn

MEMBERS, OTHERS = 130, 8


@pytest.fixture(scope="module")
def crowd(keycloak_server: KeycloakServer) -> Iterator[tuple[str, list[str]]]:
    """An organisation of 130 users with 8 users of another one among them, in the realm's
    order (by user name); its id and its members' user names, in that order."""
    tag = secrets.token_hex(3)
    organization_id, other = f"org-crowd-{tag}", f"org-else-{tag}"
    users, members = [], []
    for index in range(MEMBERS + OTHERS):
        username = f"crowd-{tag}-{index:03d}"
        # The others stand among the first page's users, so one page holds fewer members.
        outsider = index % 12 == 5 and len(users) - len(members) < OTHERS
        users.append(
            {
                "username": username,
                "enabled": True,
                "email": f"{username}@crowd.test",
                "firstName": "Crowd",
                "lastName": "Zebulon" if index == MEMBERS + OTHERS - 1 else f"Member {index}",
                "attributes": {"organization_id": [other if outsider else organization_id]},
            }
        )
        if not outsider:
            members.append(username)
    assert len(members) == MEMBERS
    keycloak_server.admin_request(
        "POST", "/partialImport", json={"ifResourceExists": "FAIL", "users": users}
    ).raise_for_status()
    try:
        yield organization_id, members
    finally:
        admin = f"{keycloak_server.base_url}/admin/realms/{keycloak_server.realm}/users"
        headers = {"Authorization": f"Bearer {keycloak_server.admin_token()}"}
        with httpx.Client(headers=headers, timeout=30) as client:
            made = client.get(admin, params={"search": f"crowd-{tag}-", "max": "1000"})
            for user_id in [found["id"] for found in made.raise_for_status().json()]:
                client.delete(f"{admin}/{user_id}").raise_for_status()


async def test_the_users_of_an_organisation_are_listed_whole(
    keycloak_provider: KeycloakProvider, crowd: tuple[str, list[str]]
) -> None:
    organization_id, members = crowd
    first = await keycloak_provider.list_users(organization_id, offset=0, limit=100)
    assert [user.username for user in first] == members[:100]
    paged: list[str] = []
    while True:
        page = await keycloak_provider.list_users(organization_id, offset=len(paged), limit=50)
        paged += [user.username or "" for user in page]
        if len(page) < 50:
            break
    assert paged == members
    # The realm lists this one last: a search finds it all the same.
    found = await keycloak_provider.search_users("zebulon", organization_id)
    assert [user.username for user in found] == [members[-1]]


async def test_a_listing_beyond_the_bound_is_an_outage(
    keycloak_config: KeycloakConfig, crowd: tuple[str, list[str]]
) -> None:
    organization_id, _ = crowd
    provider = KeycloakProvider(keycloak_config.model_copy(update={"max_listed_users": 100}))
    within = await provider.list_users(organization_id, offset=0, limit=100)
    assert len(within) == 100
    beyond = r"beyond 100 records.*\(KeycloakConfig\.max_listed_users\)"
    with pytest.raises(ProviderUnavailableError, match=beyond):
        await provider.list_users(organization_id, offset=100, limit=100)
    with pytest.raises(ProviderUnavailableError, match=beyond):
        await provider.search_users("zebulon", organization_id)
    await provider.close()


def _realm_user(index: int) -> dict[str, object]:
    return {
        "id": f"id-{index:03d}",
        "username": f"user-{index:03d}",
        "enabled": True,
        "attributes": {"organization_id": ["org-a"]},
    }


REALM = [_realm_user(index) for index in range(150)]


@pytest.mark.parametrize(
    ("realm_then", "listed"),
    [
        pytest.param(REALM, REALM, id="unchanged"),
        pytest.param([*REALM[:3], _realm_user(900), *REALM[3:]], REALM, id="a user added before"),
        pytest.param([*REALM[:5], *REALM[6:]], None, id="a user removed before"),
    ],
)
async def test_a_realm_that_changes_between_pages_misses_nobody_silently(
    standin: StandIn,
    standin_config: KeycloakConfig,
    realm_then: list[dict[str, object]],
    listed: list[dict[str, object]] | None,
) -> None:
    # The realm pages by position: the second page is read from the realm as it is then.
    standin.grant_admin_token()
    users = f"/admin/realms/{standin_config.realm}/users"
    standin.on("GET", users, Reply(body=REALM[:100]), Reply(body=realm_then[99:199]))
    provider = KeycloakProvider(standin_config)
    if listed is None:
        with pytest.raises(ProviderUnavailableError, match="changed while Kavex read them"):
            await provider.list_users("org-a", limit=1000, include_roles=False)
    else:
        found = await provider.list_users("org-a", limit=1000, include_roles=False)
        assert [user.id for user in found] == [user["id"] for user in listed]
    assert [dict(seen.query)["first"] for seen in standin.seen("GET", users)] == ["0", "99"]


@pytest.mark.parametrize(
    "organization_id",
    ["acme\\", "acme\\\\eu", "acme\\eu", '"acme"', '"acme', '"ac"me"'],
    ids=[
        "a backslash at its end",
        "two backslashes",
        "one backslash",
        "in double quotes",
        "after a double quote",
        "quoted twice",
    ],
)
async def test_an_organisation_whose_id_the_attribute_query_misreads_is_listed_whole(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer, organization_id: str
) -> None:
    """The realm's attribute query reads a backslash as an escape: one at its end fails the
    query (a 500, an outage), two stand for none; a double quote opens its quoted form, so
    that it looked for "acme" where the id is '"acme"' and for nobody where the quote is not
    closed. So the query is not sent for such an id and the organisation's users are read as
    the default organisation's are."""
    tag = secrets.token_hex(3)
    with keycloak_server.temporary_user(f"slash-{tag}", organization_id=organization_id) as user:
        listed = await keycloak_provider.list_users(organization_id, include_roles=False)
        found = await keycloak_provider.search_users(f"slash-{tag}", organization_id)
    assert [each.id for each in listed] == [user]
    assert [each.id for each in found] == [user]
