"""A value of the wrong type where a method of the Keycloak provider asks for text (an id, a
name, a token, a list of ids) is the caller's error, on the run's real realm: answered as an
unknown value of the right type is, or as a ``ValidationError``, never as an outage, a
``TypeError`` or the realm's error, and nothing of the realm's users changes. The table is made
from the protocols (``tests.support.wrong_type_calls``)."""

from __future__ import annotations

import secrets
from collections.abc import AsyncIterator

import pytest

from kavex.core.exceptions import ValidationError
from kavex.core.types.agent import AgentRegistration, AgentType
from tests.support.keycloak import KeycloakServer
from tests.support.keycloak_world import KeycloakWorld
from tests.support.organization_bound_calls import The
from tests.support.protocol_methods import ProtocolMethod
from tests.support.wrong_type_calls import WRONG_TEXT, check_wrong_types, methods_with_cases


@pytest.fixture
async def sponsoring(world: KeycloakWorld, keycloak_server: KeycloakServer) -> AsyncIterator[None]:
    """The other organisation's user sponsors an agent of the realm: a listing of the
    agents of no owner, or of every owner, finds it."""
    registered = await world.providers[0].register_agent(
        AgentRegistration(
            name=f"Wrong Types {secrets.token_hex(3)}",
            agent_type=AgentType.WORKER,
            owner_user_id=world.there,
            operator_org_id=world.foreign[The.USER_RECORD].organization_id,
        )
    )
    assert registered.is_ok, registered.error
    yield
    client = registered.value.metadata["keycloak_internal_id"]
    keycloak_server.admin_request("DELETE", f"/clients/{client}").raise_for_status()


@pytest.mark.usefixtures("sponsoring")
@pytest.mark.parametrize("method", methods_with_cases())
async def test_a_value_of_the_wrong_type_is_refused_as_the_callers(
    world: KeycloakWorld, method: ProtocolMethod
) -> None:
    await check_wrong_types(world, method)


@pytest.mark.usefixtures("sponsoring")
@pytest.mark.parametrize("road", ["provider", "gateway"])
@pytest.mark.parametrize("owner", [value for value in WRONG_TEXT if value is not None], ids=repr)
async def test_an_owner_of_the_wrong_type_lists_no_agent(
    world: KeycloakWorld, road: str, owner: object
) -> None:
    """The realm's listing reads an empty owner as none asked, listing every owner's agents:
    an owner of the wrong type is refused on the provider and on the gateway alike, where the
    gateway handed it on as an empty one."""
    subject = world.providers[0] if road == "provider" else world.gateway
    with pytest.raises(ValidationError, match="owner_user_id must be text"):
        await subject.list_agents(owner_user_id=owner)
