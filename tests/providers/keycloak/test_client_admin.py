"""The Admin REST operations for users, realm roles and clients, on a real Keycloak server."""

from __future__ import annotations

import logging
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from kavex.providers.keycloak import (
    KeycloakClient,
    KeycloakConfig,
    map_keycloak_admin_user_to_user,
)
from tests.support.keycloak import KeycloakServer, client_log_lines

REALM_USERS = {"alice", "bob", "carol", "dave", "erin"}


async def _user(client: KeycloakClient, username: str) -> dict[str, object]:
    user = await client.get_user_by_email(f"{username}@acme.test")
    assert user is not None
    return user


# -- users ------------------------------------------------------------------------------------


async def test_users_are_found_by_email_and_by_id(keycloak_client: KeycloakClient) -> None:
    by_email = await _user(keycloak_client, "alice")
    assert by_email["username"] == "alice"
    by_id = await keycloak_client.get_user_by_id(str(by_email["id"]))
    assert by_id is not None
    assert by_id["email"] == "alice@acme.test"
    assert by_id["attributes"] == {"organization_id": ["org-acme", "org-second"]}


async def test_an_unknown_email_is_none_without_a_log_line(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    assert await keycloak_client.get_user_by_email("nobody@acme.test") is None
    assert client_log_lines(caplog.records) == []


@pytest.mark.parametrize("user_id", [str(uuid.uuid4()), "no/such?user#here"], ids=["uuid", "path"])
async def test_an_unknown_user_id_is_none_with_a_warning(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture, user_id: str
) -> None:
    assert await keycloak_client.get_user_by_id(user_id) is None
    assert client_log_lines(caplog.records, logging.WARNING) == [f"User not found: {user_id}"]


async def test_a_dot_dot_user_id_does_not_climb_to_the_realm(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    # Unencoded, ".." would be normalised away and read the realm's own representation.
    assert await keycloak_client.get_user_by_id("..") is None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("Keycloak API error: 400 - ")


async def test_users_are_listed_page_by_page(keycloak_client: KeycloakClient) -> None:
    first = await keycloak_client.list_users(offset=0, limit=2)
    second = await keycloak_client.list_users(offset=2, limit=2)
    last = await keycloak_client.list_users(offset=4, limit=2)
    rest = await keycloak_client.list_users(offset=6, limit=2)
    assert len(first) == 2
    assert len(second) == 2
    assert len(last) == 1
    assert rest == []
    assert {u["username"] for u in first + second + last} == REALM_USERS
    everyone = await keycloak_client.list_users()
    assert {u["username"] for u in everyone} == REALM_USERS


async def test_listed_users_map_with_aware_times_and_the_fallback_organisation(
    keycloak_client: KeycloakClient,
) -> None:
    mapped = {}
    for raw in await keycloak_client.list_users():
        roles = await keycloak_client.get_user_roles(str(raw["id"]))
        names = [str(role["name"]) for role in roles]
        user = map_keycloak_admin_user_to_user(raw, "keycloak-test", names)
        mapped[user.username] = user
    alice, carol = mapped["alice"], mapped["carol"]
    assert alice.organization_id == "org-acme"
    assert sorted(alice.roles) == ["admin", "documents:read", "member"]
    assert alice.display_name == "Alice Archer"
    assert alice.is_verified is True
    # carol has no organisation attribute: the listing still maps her.
    assert carol.organization_id == "default"
    assert carol.is_active is False
    assert carol.display_name == "Cole"
    assert mapped["dave"].roles == []
    for user in mapped.values():
        assert user.created_at is not None
        assert user.created_at.tzinfo is not None
        assert abs(datetime.now(timezone.utc) - user.created_at) < timedelta(hours=1)


# -- realm roles ------------------------------------------------------------------------------


async def test_a_realm_role_is_read_by_name(keycloak_client: KeycloakClient) -> None:
    role = await keycloak_client.get_realm_role("documents:read")
    assert role is not None
    assert role["name"] == "documents:read"
    assert role["description"] == "A role named like a permission"


async def test_an_unknown_role_is_none_with_a_warning(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    assert await keycloak_client.get_realm_role("no/such#role") is None
    assert client_log_lines(caplog.records, logging.WARNING) == ["Role not found: no/such#role"]


async def test_realm_roles_are_assigned_and_removed(keycloak_client: KeycloakClient) -> None:
    dave_id = str((await _user(keycloak_client, "dave"))["id"])
    viewer = await keycloak_client.get_realm_role("viewer")
    assert viewer is not None

    assert await keycloak_client.assign_realm_role(dave_id, [viewer]) is True
    assert [r["name"] for r in await keycloak_client.get_user_roles(dave_id)] == ["viewer"]
    assert await keycloak_client.remove_realm_role(dave_id, [viewer]) is True
    assert await keycloak_client.get_user_roles(dave_id) == []
    assert await keycloak_client.remove_realm_role(dave_id, []) is True


async def test_role_writes_for_an_unknown_user_fail_with_their_own_lines(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    viewer = await keycloak_client.get_realm_role("viewer")
    assert viewer is not None
    missing = str(uuid.uuid4())
    assert await keycloak_client.assign_realm_role(missing, [viewer]) is False
    assert await keycloak_client.remove_realm_role(missing, [viewer]) is False
    assert await keycloak_client.get_user_roles(missing) == []
    # The caller named a user the realm does not hold: warnings, not errors.
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert [e.split(":")[0] for e in warnings] == [
        "Keycloak role assignment failed",
        "Keycloak role removal failed",
        "Keycloak API error",
    ]
    assert all(" 404 - " in e for e in warnings)


# -- clients ----------------------------------------------------------------------------------


def _agent_client_id() -> str:
    return f"agent:test-{uuid.uuid4().hex[:8]}"


async def test_a_created_client_is_read_back_and_found_by_client_id(
    keycloak_client: KeycloakClient,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    client_id = _agent_client_id()
    created = await keycloak_client.create_client(
        {
            "clientId": client_id,
            "name": "Test agent",
            "enabled": True,
            "publicClient": False,
            "serviceAccountsEnabled": True,
            "attributes": {"kavex_status": "active"},
        }
    )
    assert created is not None
    assert created["clientId"] == client_id
    assert created["attributes"]["kavex_status"] == "active"
    # Keycloak's Location lies under the admin API: the creation read it, no look-up was made.
    requests = [r.getMessage() for r in caplog.records if r.name == "httpx"]
    assert any(
        f"GET {keycloak_server.base_url}/admin/realms/kavex-test/clients/{created['id']} " in m
        for m in requests
    )
    assert not any("clientId=" in m for m in requests)
    found = await keycloak_client.get_client_by_client_id(client_id)
    assert found is not None
    assert found["id"] == created["id"]
    assert await keycloak_client.get_client_by_client_id(client_id.upper()) is None


async def test_creating_a_client_twice_is_none_with_a_warning(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    client_id = _agent_client_id()
    assert await keycloak_client.create_client({"clientId": client_id}) is not None
    caplog.clear()
    assert await keycloak_client.create_client({"clientId": client_id}) is None
    assert client_log_lines(caplog.records, logging.WARNING) == [
        f"Client already exists: {client_id}"
    ]


async def test_a_client_update_changes_only_what_it_sends(
    keycloak_client: KeycloakClient,
) -> None:
    client_id = _agent_client_id()
    created = await keycloak_client.create_client({"clientId": client_id, "name": "Before"})
    assert created is not None
    assert await keycloak_client.update_client(created["id"], {"enabled": False}) is True
    updated = await keycloak_client.get_client_by_client_id(client_id)
    assert updated is not None
    assert updated["enabled"] is False
    assert updated["name"] == "Before"


async def test_an_update_of_an_unknown_client_is_false(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    assert await keycloak_client.update_client(str(uuid.uuid4()), {"enabled": False}) is False
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("Keycloak API error: 404 - ")


def _filled(start: str, length: int) -> str:
    return (start + uuid.uuid4().hex[:8]).ljust(length, "x")


# What Keycloak cannot keep (it answers a 500, which reads as an outage), each beside the most
# it keeps, which it takes: the one before Kavex sends it, the other as it always did.
UNSTORABLE_CLIENTS = {
    "a client id": (
        lambda: {"clientId": _filled("agent:", 256)},
        lambda: {"clientId": _filled("agent:", 255)},
        'its "clientId" is 256 characters long, and Keycloak keeps at most 255',
    ),
    "a client id of accented letters": (
        lambda: {"clientId": _filled("agent:", 200).ljust(256, "é")},
        lambda: {"clientId": _filled("agent:", 200).ljust(255, "é")},
        'its "clientId" is 256 characters long, and Keycloak keeps at most 255',
    ),
    "a client id of a client with a service account": (
        lambda: {"clientId": _filled("agent:", 240), "serviceAccountsEnabled": True},
        lambda: {"clientId": _filled("agent:", 239), "serviceAccountsEnabled": True},
        'its "clientId" is 240 characters long, and Keycloak keeps at most 239 for a client '
        "with a service account",
    ),
    # Keycloak counts a text's length in UTF-16 units: a character beyond U+FFFF is two.
    "a name of characters beyond U+FFFF": (
        lambda: {"clientId": _agent_client_id(), "name": "\U0001f600" * 128},
        lambda: {"clientId": _agent_client_id(), "name": "\U0001f600" * 127 + "n"},
        'its "name" is 256 characters long as Keycloak counts them (one beyond U+FFFF as two), '
        "and Keycloak keeps at most 255",
    ),
    "a client id of characters beyond U+FFFF, with a service account": (
        lambda: {
            "clientId": _filled("agent:", 120).ljust(180, "\U0001d49c"),
            "serviceAccountsEnabled": True,
        },
        lambda: {
            "clientId": _filled("agent:", 119).ljust(179, "\U0001d49c"),
            "serviceAccountsEnabled": True,
        },
        'its "clientId" is 240 characters long as Keycloak counts them (one beyond U+FFFF as '
        "two), and Keycloak keeps at most 239 for a client with a service account",
    ),
    "a name": (
        lambda: {"clientId": _agent_client_id(), "name": "n" * 256},
        lambda: {"clientId": _agent_client_id(), "name": "n" * 255},
        'its "name" is 256 characters long, and Keycloak keeps at most 255',
    ),
    "a description": (
        lambda: {"clientId": _agent_client_id(), "description": "d" * 256},
        lambda: {"clientId": _agent_client_id(), "description": "d" * 255},
        'its "description" is 256 characters long, and Keycloak keeps at most 255',
    ),
    "a secret": (
        lambda: {"clientId": _agent_client_id(), "secret": "s" * 256},
        lambda: {"clientId": _agent_client_id(), "secret": "s" * 255},
        'its "secret" is 256 characters long, and Keycloak keeps at most 255',
    ),
    "an attribute name": (
        lambda: {"clientId": _agent_client_id(), "attributes": {"k" * 256: "v"}},
        lambda: {"clientId": _agent_client_id(), "attributes": {"k" * 255: "v" * 5000}},
        "the name of one of its attributes is 256 characters long, and Keycloak keeps at most 255",
    ),
    "a protocol with a line break": (
        lambda: {"clientId": _agent_client_id(), "protocol": "a\nb"},
        lambda: {"clientId": _agent_client_id(), "protocol": "saml"},
        'its "protocol" \'a\\nb\' names no protocol (as "openid-connect")',
    ),
    "an empty protocol": (
        lambda: {"clientId": _agent_client_id(), "protocol": ""},
        lambda: {"clientId": _agent_client_id(), "protocol": "openid-connect"},
        'its "protocol" \'\' names no protocol (as "openid-connect")',
    ),
}


def _client_requests(caplog: pytest.LogCaptureFixture, method: str) -> list[str]:
    return [
        r.getMessage()
        for r in caplog.records
        if r.name == "httpx" and f"{method} " in r.getMessage() and "/clients" in r.getMessage()
    ]


@pytest.mark.parametrize("case", UNSTORABLE_CLIENTS)
async def test_a_client_keycloak_cannot_keep_is_refused_unsent(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture, case: str
) -> None:
    unstorable, storable, reason = UNSTORABLE_CLIENTS[case]
    assert await keycloak_client.create_client(unstorable()) is None
    assert _client_requests(caplog, "POST") == []
    assert client_log_lines(caplog.records, logging.ERROR) == []
    assert client_log_lines(caplog.records, logging.WARNING) == [
        f"Keycloak client not created, so not sent: {reason}"
    ]
    created = await keycloak_client.create_client(storable())
    assert created is not None
    caplog.clear()
    # An update Keycloak cannot keep either (of what it changes of a client that exists).
    kept = ("clientId", "serviceAccountsEnabled")
    change = {key: value for key, value in unstorable().items() if key not in kept}
    if not change:
        return
    assert await keycloak_client.update_client(created["id"], change) is False
    assert _client_requests(caplog, "PUT") == []
    assert client_log_lines(caplog.records, logging.WARNING) == [
        f"Keycloak client not updated, so not sent: {reason}"
    ]


async def test_clients_are_listed_with_and_without_a_search(
    keycloak_client: KeycloakClient, keycloak_server: KeycloakServer
) -> None:
    client_id = _agent_client_id()
    assert await keycloak_client.create_client({"clientId": client_id}) is not None
    every = {c["clientId"] for c in await keycloak_client.list_clients()}
    assert {client_id, keycloak_server.client_id, "admin-cli"} <= every
    # The server reads "search" as a flag of its client id filter, so a search text alone
    # narrows nothing: callers filter the listing themselves.
    searched = {c["clientId"] for c in await keycloak_client.list_clients(search="agent:")}
    assert client_id in searched


async def test_admin_operations_without_credentials_send_nothing(
    keycloak_config: KeycloakConfig, caplog: pytest.LogCaptureFixture
) -> None:
    keycloak_config.admin_password = None
    client = KeycloakClient(keycloak_config)
    answers = [
        await client.get_user_by_id("x"),
        await client.get_user_by_email("alice@acme.test"),
        await client.list_users(),
        await client.get_user_roles("x"),
        await client.get_realm_role("admin"),
        await client.assign_realm_role("x", []),
        await client.remove_realm_role("x", []),
        await client.create_client({"clientId": "never"}),
        await client.get_client_by_client_id("never"),
        await client.update_client("x", {}),
        await client.list_clients(),
    ]
    assert answers == [None, None, [], [], None, False, False, None, None, False, []]
    assert client_log_lines(caplog.records, logging.WARNING) == [
        "Admin credentials not configured"
    ] * len(answers)
    assert not [r for r in caplog.records if r.name == "httpx"]
