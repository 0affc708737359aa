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
from kavex.providers.keycloak import KeycloakClient
from tests.support.keycloak import KeycloakServer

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
