"""A value of the wrong type where a method of the Keycloak provider (or of its client) asks
for text (an id, a name, a token, a list of ids) is the caller's error, on the run's real realm:
answered as an unknown value of the right type is, or as a ``ValidationError``, never as an
outage, a ``TypeError`` or the realm's error, and nothing of the realm's users changes. The
provider's table is made from the protocols (``tests.support.wrong_type_calls``)."""

from __future__ import annotations

import secrets
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ValidationError
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.providers.keycloak import KeycloakClient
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


# Values of the wrong type where the client asks for an id: each names nothing.
NOT_TEXT: dict[str, Callable[[str], object]] = {
    "bytes": lambda text: text.encode(),
    "a list": lambda text: [text],
    "a number": lambda text: 7,
    "none": lambda text: None,
}
# Each call of the client given a known id, and its answer for one that names nothing.
BY_ID: dict[str, tuple[Callable[[KeycloakClient, Any, list[Any]], Awaitable[object]], object]] = {
    "get_user_by_id": (lambda c, i, r: c.get_user_by_id(i), None),
    "get_user_roles": (lambda c, i, r: c.get_user_roles(i), []),
    "assign_realm_role": (lambda c, i, r: c.assign_realm_role(i, r), False),
    "remove_realm_role": (lambda c, i, r: c.remove_realm_role(i, r), False),
    "end_session": (lambda c, i, r: c.end_session(i), False),
    "update_client": (lambda c, i, r: c.update_client(i, {"enabled": False}), False),
}


@pytest.mark.parametrize("kind", NOT_TEXT)
@pytest.mark.parametrize("call", BY_ID)
async def test_an_id_of_the_wrong_type_names_nothing(
    keycloak_client: KeycloakClient, call: str, kind: str
) -> None:
    """Answered as an unknown id is, never with a ``TypeError``; nor does the bytes of a
    user's id find her or change her roles."""
    alice = await keycloak_client.get_user_by_email("alice@acme.test")
    viewer = await keycloak_client.get_realm_role("viewer")
    assert alice is not None and viewer is not None
    before = await keycloak_client.get_user_roles(alice["id"])
    made, unknown = BY_ID[call]
    wrong = NOT_TEXT[kind](alice["id"])
    assert await made(keycloak_client, wrong, [viewer]) == unknown
    assert await keycloak_client.get_user_roles(alice["id"]) == before
