"""Every call of the published protocols that names an organisation and a record touches only
that organisation's records, with Stack Auth as the store (its team is the organisation), the
stand-in served on loopback and the agents in PostgreSQL: another team's user, token or agent
is answered as an unknown one, and nothing of that team changes
(``tests.support.organization_bound_calls`` holds the table, made from the protocols)."""

from __future__ import annotations

import pytest

from tests.support.organization_bound_calls import bounded_cases, check_bounded
from tests.support.protocol_methods import ProtocolMethod
from tests.support.stackauth_world import StackAuthWorld


@pytest.mark.parametrize(("method", "number"), bounded_cases())
async def test_a_call_naming_a_team_touches_only_its_records(
    world: StackAuthWorld, method: ProtocolMethod, number: int
) -> None:
    await check_bounded(world, method, number)
