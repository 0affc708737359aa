"""Only access tokens are credentials: the realm calls a refresh, ID or offline token, the key of
an e-mailed action link and the ID and refresh tokens of a DPoP-bound login active too, and each
is refused on every road that reads a Keycloak token, for the back end's client and for a front
end among the accepted clients; on the real server."""

from __future__ import annotations

import contextlib
import logging
import re
from collections.abc import Iterator
from typing import Any

import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import (
    CLIENT_ID,
    OTHER_CLIENT_ID,
    KeycloakServer,
    gateway_over,
    registered_agent,
    roads_accepting,
)
from tests.support.smtp_sink import MailSink, serving_mail_sink

ACME = "org-acme"
API = "https://api.example.test/mail"
USERNAME = "kinds-user"
# Every kind of token the realm issues that is no access token, and the "typ" it carries.
KINDS = {
    "refresh": "Refresh",
    "id": "ID",
    "offline": "Offline",
    "action": "execute-actions",
    "dpop login's id": "ID",
    "dpop login's refresh": "Refresh",
}


@contextlib.contextmanager
def _realm_mail_to(server: KeycloakServer, sink: MailSink) -> Iterator[None]:
    """The realm sending its mail to ``sink`` for one block; its mail settings given back."""
    realm = server.admin_request("GET", "")
    realm.raise_for_status()
    kept = realm.json().get("smtpServer") or {}
    mail = {"host": "127.0.0.1", "port": str(sink.port), "from": "kavex@mail.test"}
    server.admin_request("PUT", "", json={"smtpServer": mail}).raise_for_status()
    try:
        yield
    finally:
        server.admin_request("PUT", "", json={"smtpServer": kept}).raise_for_status()


def _dpop_login(
    server: KeycloakServer, client_id: str, key: DPoPClient, username: str = USERNAME
) -> dict[str, Any]:
    return server.dpop_password_grant(username, key, client_id)


def _action_key(server: KeycloakServer, sink: MailSink, user_id: str, client_id: str) -> str:
    """The key of an e-mailed "update your password" link, as the user's mail carries it."""
    before = len(sink.messages)
    server.admin_request(
        "PUT",
        f"/users/{user_id}/execute-actions-email",
        params={"client_id": client_id, "lifespan": "600"},
        json=["UPDATE_PASSWORD"],
    ).raise_for_status()
    message = sink.wait_for(f"{USERNAME}@temporary.test")
    assert len(sink.messages) == before + 1
    sink.messages.clear()
    text = message.get_body(preferencelist=("plain",))
    assert text is not None
    found = re.search(r"[?&]key=([A-Za-z0-9._-]+)", str(text.get_content()))
    assert found is not None
    server.issued_tokens.append(found.group(1))
    return found.group(1)


@pytest.fixture(scope="module")
def tokens(keycloak_server: KeycloakServer) -> Iterator[dict[str, dict[str, str]]]:
    """Per client, the user's access token and a token of every kind of ``KINDS``, and the
    key each DPoP-bound login is bound to."""
    with (
        keycloak_server.temporary_user(
            USERNAME, organization_id=ACME, realm_roles=("offline_access",)
        ) as user_id,
        serving_mail_sink() as sink,
        _realm_mail_to(keycloak_server, sink),
    ):
        issued: dict[str, dict[str, str]] = {}
        for client_id in (CLIENT_ID, OTHER_CLIENT_ID):
            login = keycloak_server.password_grant(USERNAME, client_id=client_id)
            offline = keycloak_server.password_grant(
                USERNAME, scope="openid offline_access", client_id=client_id
            )
            bound = _dpop_login(keycloak_server, client_id, DPoPClient())
            issued[client_id] = {
                "access": login["access_token"],
                "refresh": login["refresh_token"],
                "id": login["id_token"],
                "offline": offline["refresh_token"],
                "action": _action_key(keycloak_server, sink, user_id, client_id),
                "dpop login's id": bound["id_token"],
                "dpop login's refresh": bound["refresh_token"],
            }
        yield issued


@pytest.fixture
def front_end_config(keycloak_config: KeycloakConfig) -> KeycloakConfig:
    return keycloak_config.model_copy(update={"accepted_client_ids": [OTHER_CLIENT_ID]})


@pytest.fixture
def front_end_dpop(front_end_config: KeycloakConfig) -> KeycloakDPoPProvider:
    return KeycloakDPoPProvider(front_end_config)


@pytest.fixture
async def front_end_gateway(
    front_end_config: KeycloakConfig, front_end_dpop: KeycloakDPoPProvider
) -> Any:
    """A gateway of the real realm that accepts the other client's tokens too."""
    gateway = gateway_over(KeycloakProvider(front_end_config), front_end_dpop)
    yield gateway
    await gateway.close()


@pytest.fixture
async def agent(front_end_gateway: IAMGateway, keycloak_server: KeycloakServer) -> AgentIdentity:
    return await registered_agent(front_end_gateway, keycloak_server, USERNAME)


@pytest.mark.parametrize("client_id", [CLIENT_ID, OTHER_CLIENT_ID], ids=["back end", "front end"])
@pytest.mark.parametrize("kind", KINDS)
async def test_only_an_access_token_is_a_credential(
    tokens: dict[str, dict[str, str]],
    front_end_gateway: IAMGateway,
    front_end_dpop: KeycloakDPoPProvider,
    agent: AgentIdentity,
    caplog: pytest.LogCaptureFixture,
    client_id: str,
    kind: str,
) -> None:
    dpop = front_end_dpop
    issued = tokens[client_id]
    # The login's access token passes the plain roads: the client and user are accepted.
    plain = await roads_accepting(front_end_gateway, dpop, agent, issued["access"])
    assert {road: plain[road] for road in ("session", "login", "hybrid", "delegation")} == {
        "session": True,
        "login": True,
        "hybrid": True,
        "delegation": True,
    }
    caplog.clear()
    refused = await roads_accepting(front_end_gateway, dpop, agent, issued[kind])
    assert refused == dict.fromkeys(refused, False)
    # An ordinary refusal: told at DEBUG, with the kind the realm named.
    providers = [r for r in caplog.records if r.name.startswith("kavex.providers")]
    assert not [r for r in providers if r.levelno > logging.INFO]
    told = {r.getMessage() for r in providers}
    assert f"Token refused: it is no access token (its typ is {KINDS[kind]!r})" in told


async def test_a_dpop_bound_access_token_still_serves_with_its_proof(
    keycloak_server: KeycloakServer,
    front_end_gateway: IAMGateway,
    front_end_dpop: KeycloakDPoPProvider,
    front_end_config: KeycloakConfig,
) -> None:
    key = DPoPClient()
    dpop = front_end_dpop
    with keycloak_server.temporary_user(USERNAME + "-bound", organization_id=ACME):
        token = _dpop_login(keycloak_server, OTHER_CLIENT_ID, key, USERNAME + "-bound")[
            "access_token"
        ]
        proof = key.create_proof("GET", API, access_token=token, nonce=await dpop.generate_nonce())
        served = await front_end_gateway.validate_session_with_dpop(token, ACME, proof, "GET", API)
        assert served.is_ok, served.error
        url = front_end_config.token_introspection_url
        nonce = await dpop.generate_nonce()
        forwarded = key.create_proof("POST", url, access_token=token, nonce=nonce)
        answer = await dpop.introspect_token_with_dpop(token, forwarded)
        assert answer is not None and answer["typ"] == "DPoP"
        # Without its proof it is refused as a bound token, not served as a bearer one.
        plain = await front_end_gateway.validate_session(token, ACME)
        assert plain.error.code is ErrorCode.DPOP_REQUIRED


@pytest.mark.parametrize("client_id", [CLIENT_ID, OTHER_CLIENT_ID], ids=["back end", "front end"])
async def test_a_dpop_bound_access_token_is_refused_where_no_proof_is_checked(
    tokens: dict[str, dict[str, str]],
    keycloak_server: KeycloakServer,
    front_end_gateway: IAMGateway,
    front_end_dpop: KeycloakDPoPProvider,
    agent: AgentIdentity,
    caplog: pytest.LogCaptureFixture,
    client_id: str,
) -> None:
    # The login, hybrid and delegation roads take no proof: a thief holding a bound token
    # without its key would get a login, a user or an unbound delegation token there.
    token = _dpop_login(keycloak_server, client_id, DPoPClient())["access_token"]
    caplog.clear()
    roads = await roads_accepting(front_end_gateway, front_end_dpop, agent, token)
    assert {road: roads[road] for road in ("login", "hybrid", "delegation")} == {
        "login": False,
        "hybrid": False,
        "delegation": False,
    }
    providers = [r for r in caplog.records if r.name.startswith("kavex.providers")]
    assert not [r for r in providers if r.levelno > logging.INFO]
    assert "Token refused: it is bound to a DPoP key, and no proof of the key is checked here" in {
        r.getMessage() for r in providers
    }
