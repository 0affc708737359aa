"""In a realm of more users than one listing reads (10,001, in a realm of their own), a search
of the default organisation, which no attribute query narrows, asks the realm's own search:
it answers in one request of the realm's users whatever the realm's size and whatever its
text (letters of a script without case, signs, thousands of words), finds the user the realm
lists last, and never one of another organisation. A listing window of the default
organisation beyond the bound is an outage that names the setting raising it, and is answered
once the setting is raised. On the real server."""

from __future__ import annotations

import logging
from collections.abc import Iterator

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import KeycloakServer

pytestmark = pytest.mark.long

USERS = 10_001
DEFAULT, ELSEWHERE = "org-default", "org-elsewhere"


def _username(index: int) -> str:
    return f"crowd-{index:05d}"


def _elsewhere(index: int) -> bool:
    # Five users of another organisation among the realm's, its only ones.
    return index % 2000 == 1


# Users whose names hold letters beyond ASCII, which the realm's database folds its own way,
# letters of a script without case, and signs (the realm's own wildcards among them); names
# and an address of letters with a case beyond ASCII alone, stored in lower, upper and mixed
# case.
ACCENTED, CASELESS, SIGNED, ESCAPED = 5000, 6000, 7000, 8000
CYRILLIC, GREEK, UPPER_LATIN, ADDRESSED = 3000, 4000, 9000, 9500
NAMES = {
    ACCENTED: ("Zoë", "Ünal-Straße"),
    CASELESS: ("李", "小龙"),
    SIGNED: ("Crowd", "R&D"),
    ESCAPED: ("Back\\slash", '50%_off "q" o\'neil, a:b'),
    CYRILLIC: ("Иван", "Петров"),
    GREEK: ("ΣΟΦΊΑ", "παπαδοπούλου"),
    UPPER_LATIN: ("ÉMILE", "Dupont-Ñúñez"),
}
ADDRESSES = {ADDRESSED: "ДМИТРИЙ.σοφία@crowd.test"}


def _user(index: int) -> dict[str, object]:
    names = NAMES.get(index, ("Crowd", f"Member {index:05d}"))
    return {
        "username": _username(index),
        "enabled": True,
        "email": ADDRESSES.get(index, f"{_username(index)}@crowd.test"),
        "firstName": names[0],
        "lastName": names[1],
        "attributes": {"organization_id": [ELSEWHERE]} if _elsewhere(index) else {},
    }


# The default organisation's users, in the realm's order (by user name).
AT_HOME = [_username(index) for index in range(USERS) if not _elsewhere(index)]


@pytest.fixture(scope="module")
def crowded_realm(keycloak_server: KeycloakServer) -> Iterator[str]:
    with keycloak_server.realm_of_users([_user(index) for index in range(USERS)]) as realm:
        yield realm


@pytest.fixture
def crowded_config(keycloak_config: KeycloakConfig, crowded_realm: str) -> KeycloakConfig:
    return keycloak_config.model_copy(
        update={"realm": crowded_realm, "default_organization_id": DEFAULT}
    )


def _listing_requests(caplog: pytest.LogCaptureFixture, realm: str) -> int:
    """The pages of the realm's users that were asked for (never a user's roles)."""
    asked = f"/admin/realms/{realm}/users?"
    return sum(
        1 for record in caplog.records if record.name == "httpx" and asked in record.getMessage()
    )


@pytest.mark.parametrize(
    ("query", "organization_id", "limit", "found"),
    [
        pytest.param("nobody-such-user", DEFAULT, 100, [], id="nobody"),
        pytest.param("CROWD-10000", DEFAULT, 100, [_username(10_000)], id="the last user"),
        pytest.param("member 09999", DEFAULT, 100, [_username(9999)], id="a display name"),
        pytest.param("ZOË ÜNAL-STR", DEFAULT, 100, [_username(ACCENTED)], id="beyond ASCII"),
        pytest.param("Иван", DEFAULT, 100, [_username(CYRILLIC)], id="cyrillic"),
        pytest.param("ИВАН ПЕТ", DEFAULT, 100, [_username(CYRILLIC)], id="cyrillic, upper"),
        pytest.param("Σοφία", DEFAULT, 100, [_username(GREEK), _username(ADDRESSED)], id="greek"),
        pytest.param("é", DEFAULT, 100, [_username(UPPER_LATIN)], id="one letter, stored upper"),
        pytest.param("дмитрий", DEFAULT, 100, [_username(ADDRESSED)], id="an address"),
        pytest.param("émile dupont-ñÚ", DEFAULT, 100, [_username(UPPER_LATIN)], id="with ASCII"),
        pytest.param("ΣΟΦΊΑ Παπαδ", DEFAULT, 100, [_username(GREEK)], id="a mixed text"),
        pytest.param("李", DEFAULT, 100, [_username(CASELESS)], id="a script without case"),
        pytest.param("r&d", DEFAULT, 100, [_username(SIGNED)], id="a sign"),
        pytest.param("back\\sla", DEFAULT, 100, [_username(ESCAPED)], id="a backslash"),
        pytest.param("50%_OFF", DEFAULT, 100, [_username(ESCAPED)], id="the realm's wildcards"),
        pytest.param('"q" o\'neil, a:b', DEFAULT, 100, [_username(ESCAPED)], id="quotes"),
        pytest.param(
            " ".join(f"word{index}" for index in range(2000)), DEFAULT, 100, [], id="many words"
        ),
        pytest.param("@crowd.test", DEFAULT, 3, AT_HOME[:3], id="a limit"),
        pytest.param("crowd-02001", DEFAULT, 100, [], id="of another organisation"),
        pytest.param("crowd-02001", ELSEWHERE, 100, [_username(2001)], id="a named organisation"),
    ],
)
async def test_a_search_reads_what_it_finds_not_the_realm(
    crowded_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    query: str,
    organization_id: str,
    limit: int,
    found: list[str],
) -> None:
    provider = KeycloakProvider(crowded_config)
    caplog.set_level(logging.INFO, logger="httpx")
    users = await provider.search_users(query, organization_id, limit=limit)
    assert [user.username for user in users] == found
    assert _listing_requests(caplog, crowded_config.realm) == 1
    await provider.close()


async def test_a_default_organisation_s_window_beyond_the_bound_names_the_setting_that_raises_it(
    crowded_config: KeycloakConfig,
) -> None:
    provider = KeycloakProvider(crowded_config)
    with pytest.raises(ProviderUnavailableError, match=r"Raise KeycloakConfig\.max_listed_users"):
        await provider.list_users(DEFAULT, offset=9990, limit=20, include_roles=False)
    raised = KeycloakProvider(crowded_config.model_copy(update={"max_listed_users": USERS}))
    window = await raised.list_users(DEFAULT, offset=9990, limit=20, include_roles=False)
    assert [user.username for user in window] == AT_HOME[9990:]
    await provider.close()
    await raised.close()


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("@crowd.test", id="a text the realm's search finds"),
        pytest.param("*", id="a text without a piece the realm's search takes"),
    ],
)
async def test_a_search_beyond_the_bound_names_the_setting_that_raises_it_not_a_search(
    crowded_config: KeycloakConfig, query: str
) -> None:
    # Ten users read at most, and more of them than that are candidates.
    provider = KeycloakProvider(crowded_config.model_copy(update={"max_listed_users": 10}))
    with pytest.raises(ProviderUnavailableError) as raised:
        await provider.search_users(query, DEFAULT, limit=100)
    assert "Raise KeycloakConfig.max_listed_users" in str(raised.value)
    assert "a search" not in str(raised.value)
    await provider.close()
