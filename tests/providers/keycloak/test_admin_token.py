"""The administrator token the client keeps between Admin REST calls: its lifetime, its
renewal, a burst of callers and a token the server stops accepting, on the stand-in (the real
server's tokens live 60 s and cannot be aged on demand)."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakClient
from kavex.providers.keycloak import client as client_module
from tests.support.fake_clock import Clock, install_clock
from tests.support.keycloak_standin import ADMIN_TOKEN_PATH, Reply, StandIn

USERS = "/admin/realms/kavex-test/users"


@pytest.fixture
def clock(monkeypatch: pytest.MonkeyPatch) -> Clock:
    return install_clock(monkeypatch, client_module)


def _grants(standin: StandIn) -> list[str]:
    return [dict(seen.form)["grant_type"] for seen in standin.seen("POST", ADMIN_TOKEN_PATH)]


def _bearers(standin: StandIn) -> list[str]:
    return [seen.headers["authorization"] for seen in standin.seen("GET", USERS)]


@pytest.mark.parametrize(
    ("expires_in", "kept"),
    [
        (60, True),
        (None, False),
        (0, False),
        (-5, False),
        (1e9, False),
        ("60", False),
        (True, False),
    ],
)
async def test_a_token_is_kept_only_for_a_believable_lifetime(
    standin: StandIn, standin_client: KeycloakClient, expires_in: Any, kept: bool
) -> None:
    body = (
        {"access_token": "t1"}
        if expires_in is None
        else {"access_token": "t1", "expires_in": expires_in}
    )
    standin.on("POST", ADMIN_TOKEN_PATH, Reply(body=body))
    standin.on("GET", USERS, Reply(body=[]))
    for _ in range(3):
        assert await standin_client.list_users() == []
    assert len(_grants(standin)) == (1 if kept else 3)
    assert _bearers(standin) == ["Bearer t1"] * 3


_FIRST = {"access_token": "t1", "expires_in": 60, "refresh_token": "r1", "refresh_expires_in": 1800}
_RENEWED = Reply(body={"access_token": "t2", "expires_in": 60})
_SESSION_ENDED = Reply(400, {"error": "invalid_grant", "error_description": "Session not active"})


@pytest.mark.parametrize(
    ("renewal", "grants", "last_bearer"),
    [
        (_RENEWED, ["password", "refresh_token"], "Bearer t2"),
        (_SESSION_ENDED, ["password", "refresh_token", "password"], "Bearer t3"),
    ],
    ids=["renewed", "renewal-refused-so-a-new-login"],
)
async def test_a_token_is_renewed_shortly_before_it_expires_with_its_refresh_token(
    standin: StandIn,
    standin_client: KeycloakClient,
    clock: Clock,
    renewal: Reply,
    grants: list[str],
    last_bearer: str,
) -> None:
    standin.on(
        "POST",
        ADMIN_TOKEN_PATH,
        Reply(body=_FIRST),
        renewal,
        Reply(body={"access_token": "t3", "expires_in": 60}),
    )
    standin.on("GET", USERS, Reply(body=[]))
    await standin_client.list_users()
    clock.now += 49.9  # still more than the margin of 10 s before it expires
    await standin_client.list_users()
    clock.now += 0.2
    await standin_client.list_users()
    assert _bearers(standin) == ["Bearer t1", "Bearer t1", last_bearer]
    assert _grants(standin) == grants
    refreshed = dict(standin.seen("POST", ADMIN_TOKEN_PATH)[1].form)
    assert refreshed == {
        "grant_type": "refresh_token",
        "client_id": "admin-cli",
        "refresh_token": "r1",
    }


async def test_a_burst_of_callers_shares_one_login(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.on(
        "POST", ADMIN_TOKEN_PATH, Reply(body={"access_token": "t1", "expires_in": 60}, delay=0.2)
    )
    standin.on("GET", USERS, Reply(body=[]))
    await asyncio.gather(*(standin_client.list_users() for _ in range(20)))
    assert len(_grants(standin)) == 1
    assert _bearers(standin) == ["Bearer t1"] * 20


async def test_a_refused_token_is_dropped_and_the_call_sent_once_more(
    standin: StandIn, standin_client: KeycloakClient
) -> None:
    standin.on(
        "POST",
        ADMIN_TOKEN_PATH,
        Reply(body={"access_token": "t1", "expires_in": 60}),
        Reply(body={"access_token": "t2", "expires_in": 60}),
        Reply(body={"access_token": "t3", "expires_in": 60}),
    )
    standin.on("GET", USERS, Reply(401, "stale"), Reply(body=[{"id": "u1"}]), Reply(401, "no"))
    assert await standin_client.list_users() == [{"id": "u1"}]
    assert _bearers(standin) == ["Bearer t1", "Bearer t2"]
    # A token refused twice in a row is a refusal of the administrator, not a loop of logins,
    # and no empty listing: an outage.
    standin.on("GET", USERS, Reply(401, "no"))
    with pytest.raises(ProviderUnavailableError, match="check admin_username and admin_password"):
        await standin_client.list_users()
    assert _bearers(standin)[2:] == ["Bearer t2", "Bearer t3"]
    assert len(_grants(standin)) == 3
