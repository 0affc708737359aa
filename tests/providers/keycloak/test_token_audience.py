"""A Keycloak token counts only where it is meant for Kavex: one that the back end's own client
exchanged for another service ("azp" the back end, "aud" that service) was minted for
that service, which could replay it as its user, and is refused on every road that reads a
Keycloak token; one whose audience names only Keycloak's own clients is judged by its "azp",
as before. On the real realm's standard token exchange."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator

import httpx
import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import (
    OTHER_CLIENT_ID,
    KeycloakServer,
    gateway_over,
    registered_agent,
    roads_accepting,
)

USERNAME = "audience-user"
ROADS = ("session", "login", "hybrid", "delegation", "dpop session", "forwarded proof")
# The roads that check a proof take only a bound token, those that check none only a plain one.
PLAIN_ROADS = ("session", "login", "hybrid", "delegation")
PROOF_ROADS = ("dpop session", "forwarded proof")


@pytest.fixture
def user(keycloak_server: KeycloakServer) -> Iterator[str]:
    with keycloak_server.temporary_user(USERNAME, organization_id="org-acme"):
        yield USERNAME


@pytest.fixture(params=["back end only", "other service accepted"])
def accepted(request: pytest.FixtureRequest) -> list[str]:
    return [] if request.param == "back end only" else [OTHER_CLIENT_ID]


@pytest.fixture
def dpop(keycloak_config: KeycloakConfig, accepted: list[str]) -> KeycloakDPoPProvider:
    return KeycloakDPoPProvider(
        keycloak_config.model_copy(update={"accepted_client_ids": accepted})
    )


@pytest.fixture
async def gateway(dpop: KeycloakDPoPProvider) -> AsyncIterator[IAMGateway]:
    gateway = gateway_over(KeycloakProvider(dpop.keycloak_config), dpop)
    yield gateway
    await gateway.close()


@pytest.fixture
async def agent(gateway: IAMGateway, keycloak_server: KeycloakServer, user: str) -> AgentIdentity:
    return await registered_agent(gateway, keycloak_server, user)


def _introspected(server: KeycloakServer, token: str) -> dict[str, object]:
    response = httpx.post(
        f"{server.token_url}/introspect",
        data={"token": token},
        auth=(server.client_id, server.client_secret),
        timeout=30,
    )
    response.raise_for_status()
    return dict(response.json())


async def test_a_token_exchanged_for_another_service_counts_only_where_that_service_is_accepted(
    gateway: IAMGateway,
    dpop: KeycloakDPoPProvider,
    keycloak_server: KeycloakServer,
    agent: AgentIdentity,
    accepted: list[str],
) -> None:
    login = keycloak_server.password_grant(USERNAME)["access_token"]
    # The user's own login: its audience is Keycloak's own account client, so its azp decides.
    assert _introspected(keycloak_server, login)["aud"] == "account"
    own = await roads_accepting(gateway, dpop, agent, login)
    assert [road for road in ROADS if own[road]] == list(PLAIN_ROADS)

    plain = keycloak_server.exchanged_for(login, OTHER_CLIENT_ID)
    key = DPoPClient()
    bound = keycloak_server.exchanged_for(login, OTHER_CLIENT_ID, key)
    for token in (plain, bound):
        claims = _introspected(keycloak_server, token)
        # Issued to the back end's client, meant for the other service (and Keycloak's own).
        assert claims["azp"] == keycloak_server.client_id
        assert sorted(claims["aud"]) == ["account", OTHER_CLIENT_ID]
    plain_roads = await roads_accepting(gateway, dpop, agent, plain)
    proof_roads = await roads_accepting(gateway, dpop, agent, bound, key)
    served = [road for road in PLAIN_ROADS if plain_roads[road]]
    served += [road for road in PROOF_ROADS if proof_roads[road]]
    # Meant for the other service: refused everywhere, unless that service is accepted here.
    assert served == ([] if not accepted else list(ROADS))
