"""What the Keycloak provider logs of a caller's text (an id, a role name, a client id, an
organisation), on the run's real realm: one line each, its text escaped and cut short, so that
no caller can start a forged log line, write what a log file cannot hold, or fill the log."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakClient
from tests.support.keycloak import KeycloakServer, client_log_lines

FORGED = "x\nERROR kavex.core: forged line"
SURROGATE = "x\ud800"
LONG = "a" * 5000
TEXTS = {"line break": FORGED, "lone surrogate": SURROGATE, "very long": LONG}
# Keycloak keeps a client id of at most 255 characters (a longer one it answers with 500).
CLIENT_ID_LENGTH = 240
# Longer than any line below with its caller's text cut short, far shorter than LONG.
LINE_BOUND = 400

Road = Callable[[KeycloakClient, IAMGateway, KeycloakServer, str], Awaitable[Any]]


async def _client_created_twice(client: KeycloakClient, text: str) -> None:
    client_id = f"agent:{uuid.uuid4().hex[:8]}{text}"[:CLIENT_ID_LENGTH]
    await client.create_client({"clientId": client_id})
    await client.create_client({"clientId": client_id})


# Each road, and the start of the line it writes of the caller's text.
ROADS: dict[str, tuple[Road, str]] = {
    "client.get_user_by_id": (lambda c, g, s, t: c.get_user_by_id(t), "User not found: "),
    "client.get_realm_role": (lambda c, g, s, t: c.get_realm_role(t), "Role not found: "),
    "client.create_client": (
        lambda c, g, s, t: _client_created_twice(c, t),
        "Client already exists: agent:",
    ),
    "gateway.get_user": (lambda c, g, s, t: g.get_user(t, "org-acme"), "User not found: "),
    "gateway.check_permission": (
        lambda c, g, s, t: g.check_permission(t, "admin", "org-acme"),
        "User not found: ",
    ),
    "gateway.validate_session": (
        lambda c, g, s, t: g.validate_session(s.password_grant("alice")["access_token"], t),
        "Token refused: it is not of organisation ",
    ),
}


def _keycloak_lines(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [
        record.getMessage()
        for record in caplog.records
        if record.name.startswith("kavex.providers.keycloak")
    ]


@pytest.mark.parametrize(
    ("road", "text"),
    [
        pytest.param(road, text, id=f"{road}-{name}")
        for road in ROADS
        for name, text in TEXTS.items()
        # A JSON body cannot carry a lone surrogate: that creation is never sent.
        if (road, name) != ("client.create_client", "lone surrogate")
    ],
)
async def test_a_callers_text_is_logged_escaped_and_cut_short(
    keycloak_client: KeycloakClient,
    gateway: IAMGateway,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
    road: str,
    text: str,
) -> None:
    call, start = ROADS[road]
    caplog.set_level(logging.DEBUG)
    await call(keycloak_client, gateway, keycloak_server, text)
    lines = _keycloak_lines(caplog)
    about = [line for line in lines if line.startswith(start)]
    assert len(about) == 1, lines
    assert all(line.isprintable() and len(line) < LINE_BOUND for line in lines), lines
    if text is FORGED:
        # Still says what was sent: the line break in its escaped form.
        assert "x\\nERROR kavex.core: forged line" in about[0]
    if text is SURROGATE:
        assert "x\\ud800" in about[0]


async def _role_for_a_stranger(client: KeycloakClient, method: str) -> object:
    viewer = await client.get_realm_role("viewer")
    assert viewer is not None
    return await getattr(client, method)(str(uuid.uuid4()), [viewer])


async def _unknown_role_for_a_user(client: KeycloakClient, method: str) -> object:
    (user,) = await client.list_users(0, 1)
    return await getattr(client, method)(user["id"], [{"id": "zz", "name": "nope"}])


async def _client_changed(client: KeycloakClient, change: dict[str, Any]) -> object:
    created = await client.create_client({"clientId": f"agent:{uuid.uuid4().hex[:8]}"})
    assert created is not None
    return await client.update_client(created["id"], change)


# Calls whose request the realm refuses as the caller's (a path it will not read, an object
# it does not hold, one it holds already, a representation it will not take), or that Kavex
# does not send for what the caller gave, each with the start of the one line it writes.
REFUSED: dict[str, tuple[Callable[[KeycloakClient], Awaitable[object]], str]] = {
    "a user id of nothing": (lambda c: c.get_user_by_id(""), "Keycloak request to "),
    "a user id longer than a URL holds": (
        lambda c: c.get_user_by_id("a" * 100_000),
        "Keycloak request to ",
    ),
    "the roles of a user id longer than a URL holds": (
        lambda c: c.get_user_roles("a" * 100_000),
        "Keycloak request to ",
    ),
    "a user id of '..'": (lambda c: c.get_user_by_id(".."), "Keycloak API error: 400 - "),
    "the roles of an unknown user": (
        lambda c: c.get_user_roles(str(uuid.uuid4())),
        "Keycloak API error: 404 - ",
    ),
    "a role given to an unknown user": (
        lambda c: _role_for_a_stranger(c, "assign_realm_role"),
        "Keycloak role assignment failed: 404 - ",
    ),
    "a role taken from an unknown user": (
        lambda c: _role_for_a_stranger(c, "remove_realm_role"),
        "Keycloak role removal failed: 404 - ",
    ),
    "a role the realm does not hold given to a user": (
        lambda c: _unknown_role_for_a_user(c, "assign_realm_role"),
        "Keycloak role assignment failed: 404 - Role not found",
    ),
    "a role the realm does not hold taken from a user": (
        lambda c: _unknown_role_for_a_user(c, "remove_realm_role"),
        "Keycloak role removal failed: 404 - Role not found",
    ),
    "an update of an unknown client": (
        lambda c: c.update_client(str(uuid.uuid4()), {"enabled": False}),
        "Keycloak API error: 404 - ",
    ),
    "a client renamed to one that exists": (
        lambda c: _client_changed(c, {"clientId": "admin-cli"}),
        "Keycloak API error: 409 - ",
    ),
    "a client with a redirect URI that is none": (
        lambda c: _client_changed(c, {"redirectUris": ["javascript:alert(1)"]}),
        "Keycloak API error: 400 - ",
    ),
    "a client of no client id": (
        lambda c: c.create_client({"clientId": ""}),
        "Keycloak API error: 400 - ",
    ),
}


@pytest.mark.parametrize("call", REFUSED)
async def test_a_refusal_of_the_callers_request_is_a_warning_not_an_error(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture, call: str
) -> None:
    """The server is sound and answered: the fault is the caller's, for the caller to mend,
    and an operator's ERROR line about it would be a false alarm any caller can raise."""
    refused, start = REFUSED[call]
    assert not await refused(keycloak_client)
    assert client_log_lines(caplog.records, logging.ERROR) == []
    (line,) = client_log_lines(caplog.records, logging.WARNING)
    assert line.startswith(start)


async def test_an_id_no_url_can_hold_is_the_callers_through_the_gateway(
    gateway: IAMGateway, caplog: pytest.LogCaptureFixture
) -> None:
    """Refused unsent as the caller's: no user, no permission, and no alarm for the operator."""
    huge = "a" * 100_000
    assert (await gateway.get_user(huge, "org-acme")).error.code is ErrorCode.USER_NOT_FOUND
    assert (await gateway.check_permission(huge, "admin", "org-acme")).value is False
    loud = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert loud == []
    warnings = client_log_lines(caplog.records, logging.WARNING)
    assert len(warnings) == 2
    assert all(line.startswith("Keycloak request to ") for line in warnings)
