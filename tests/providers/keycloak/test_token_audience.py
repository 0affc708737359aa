"""A Keycloak token counts only where it is meant for Kavex: one that the back end's own client
exchanged for another service ("azp" the back end, "aud" that service) was minted for
that service, which could replay it as its user, and is refused on every road that reads a
Keycloak token, whatever the realm's introspection adds to its audience (an audience mapper
of the back end's names the back end in every answer); one whose audience names only
Keycloak's own clients is judged by its "azp", as before. On the real realm's standard token
exchange."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator

import httpx
import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.jws import read_claims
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


async def _exchanged_and_served(
    gateway: IAMGateway,
    dpop: KeycloakDPoPProvider,
    agent: AgentIdentity,
    server: KeycloakServer,
    *,
    through_scope: bool,
) -> tuple[list[str], list[str]]:
    """The back end's exchanges of the user's login for the other service, plain and bound to a
    key, and the roads that serve them: the plain one where no proof is checked, the bound one
    where its proof is. The user's own login is served where no proof is checked."""
    login = server.password_grant(USERNAME)["access_token"]
    own = await roads_accepting(gateway, dpop, agent, login)
    assert [road for road in ROADS if own[road]] == list(PLAIN_ROADS)
    key = DPoPClient()
    plain = server.exchanged_for(login, OTHER_CLIENT_ID, through_scope=through_scope)
    bound = server.exchanged_for(login, OTHER_CLIENT_ID, key, through_scope=through_scope)
    plain_roads = await roads_accepting(gateway, dpop, agent, plain)
    proof_roads = await roads_accepting(gateway, dpop, agent, bound, key)
    served = [road for road in PLAIN_ROADS if plain_roads[road]]
    served += [road for road in PROOF_ROADS if proof_roads[road]]
    return [plain, bound], served


async def test_a_token_exchanged_for_another_service_counts_only_where_that_service_is_accepted(
    gateway: IAMGateway,
    dpop: KeycloakDPoPProvider,
    keycloak_server: KeycloakServer,
    agent: AgentIdentity,
    accepted: list[str],
) -> None:
    # The user's own login: its audience is Keycloak's own account client, so its azp decides.
    login = keycloak_server.password_grant(USERNAME)["access_token"]
    assert _introspected(keycloak_server, login)["aud"] == "account"
    tokens, served = await _exchanged_and_served(
        gateway, dpop, agent, keycloak_server, through_scope=True
    )
    for token in tokens:
        claims = _introspected(keycloak_server, token)
        # Issued to the back end's client, meant for the other service (and Keycloak's own).
        assert claims["azp"] == keycloak_server.client_id
        assert sorted(claims["aud"]) == ["account", OTHER_CLIENT_ID]
    # Meant for the other service: refused everywhere, unless that service is accepted here.
    assert served == ([] if not accepted else list(ROADS))


async def test_a_token_exchanged_for_another_service_is_refused_whatever_introspection_adds(
    gateway: IAMGateway,
    dpop: KeycloakDPoPProvider,
    keycloak_server: KeycloakServer,
    agent: AgentIdentity,
    accepted: list[str],
) -> None:
    # The user holds a role of the other service, so the realm makes it available to an
    # exchange that asks no scope; the back end names itself in its tokens' audience, as a
    # realm whose users hold roles of other clients needs, with a mapper for introspection too.
    with (
        keycloak_server.holding_client_role(agent.owner_user_id, OTHER_CLIENT_ID, "reader"),
        keycloak_server.naming_itself_in_its_audience(),
    ):
        tokens, served = await _exchanged_and_served(
            gateway, dpop, agent, keycloak_server, through_scope=False
        )
        for token in tokens:
            # The token is the other service's alone; its introspection names the back end.
            assert read_claims(token)["aud"] == OTHER_CLIENT_ID
            assert keycloak_server.client_id in _introspected(keycloak_server, token)["aud"]
    assert served == ([] if not accepted else list(ROADS))
