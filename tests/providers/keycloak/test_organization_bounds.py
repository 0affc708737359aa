"""Every call of the published protocols that names an organisation and a record touches only
that organisation's records, on the run's real Keycloak realm (a user's organisation is its
``organization_id`` attribute): another organisation's user or token is answered as an unknown
one, and nothing of that user changes (``tests.support.organization_bound_calls`` holds the
table, made from the protocols)."""

from __future__ import annotations

import pytest

from tests.support.keycloak_world import KeycloakWorld
from tests.support.organization_bound_calls import bounded_cases, check_bounded
from tests.support.protocol_methods import ProtocolMethod


@pytest.mark.parametrize(("method", "number"), bounded_cases())
async def test_a_call_naming_an_organisation_touches_only_its_records(
    world: KeycloakWorld, method: ProtocolMethod, number: int
) -> None:
    await check_bounded(world, method, number)
