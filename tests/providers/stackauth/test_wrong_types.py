"""A value of the wrong type where a method of the Stack Auth provider (its agents' store
included) asks for text (an id, a name, a token, a list of ids) is the caller's error, over
the stand-in on loopback: answered as an unknown value of the right type is, or as a
``ValidationError``, never as an outage, a ``TypeError`` or the service's error, and nothing
the stand-in or the agent store keeps changes. The table is made from the protocols
(``tests.support.wrong_type_calls``)."""

from __future__ import annotations

import pytest

from tests.support.protocol_methods import ProtocolMethod
from tests.support.stackauth_world import StackAuthWorld
from tests.support.wrong_type_calls import check_wrong_types, methods_with_cases


@pytest.mark.parametrize("method", methods_with_cases())
async def test_a_value_of_the_wrong_type_is_refused_as_the_callers(
    world: StackAuthWorld, method: ProtocolMethod
) -> None:
    await check_wrong_types(world, method)
