"""A value of the wrong type where a method of the native store or of its gateway asks for text
(an id, a name, a token, a list of ids) is the caller's error: answered as an unknown value of
the right type is, or as a ``ValidationError``, never as an outage, a ``TypeError`` or a
database error, and nothing the store keeps changes. The table is made from the protocols
(``tests.support.wrong_type_calls``)."""

from __future__ import annotations

import uuid
from collections import UserList, deque
from collections.abc import Callable, Sequence
from typing import Any

import pytest
from sqlalchemy import bindparam, text

from kavex.core.exceptions import ValidationError
from kavex.providers.native import NativeProvider
from tests.support.native_world import NativeWorld, native_world
from tests.support.organization_bound_calls import The
from tests.support.protocol_methods import ProtocolMethod
from tests.support.wrong_type_calls import (
    check_wrong_types,
    gateway_methods,
    methods_with_cases,
    untabled_text_methods,
)


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    return await native_world(native_provider_of)


@pytest.mark.parametrize("method", methods_with_cases())
async def test_a_value_of_the_wrong_type_is_refused_as_the_callers(
    world: NativeWorld, method: ProtocolMethod
) -> None:
    await check_wrong_types(world, method)


@pytest.mark.parametrize("method", gateway_methods())
async def test_the_gateway_refuses_a_value_of_the_wrong_type_as_the_callers(
    world: NativeWorld, method: ProtocolMethod
) -> None:
    await check_wrong_types(world, method, world.gateway)


def test_every_method_that_takes_text_is_in_the_table() -> None:
    assert untabled_text_methods() == []


@pytest.mark.parametrize(
    "statement",
    [
        "SELECT 1 FROM kavex.users WHERE id = :value",  # no operator for text and the value
        "SELECT CASE WHEN true THEN :value ELSE id END FROM kavex.users",  # no common type
        "SELECT lower(:value)",  # no function takes it
    ],
)
@pytest.mark.parametrize("value", [7, uuid.UUID(int=7), b"an-id"], ids=["int", "uuid", "bytes"])
async def test_a_statement_refused_for_the_callers_value_is_no_outage(
    native_provider_of: Callable[..., Any], statement: str, value: object
) -> None:
    """What the classifier reads: the statement's refusal is the caller's, answered as a
    ``ValidationError``, and the store serves on."""
    native = native_provider_of(NativeProvider)
    await native.initialize()
    with pytest.raises(ValidationError):
        async with native.engine.connect() as connection:
            # Typed as the toolkit types a value it is given: sent as an integer, a UUID, bytes.
            await connection.execute(text(statement).bindparams(bindparam("value", value)))
    assert await native.health_check()


class _Ids(Sequence[str]):
    """A sequence of text of an application's own, neither a list nor a tuple."""

    def __init__(self, *ids: str) -> None:
        self._ids = ids

    def __getitem__(self, index: Any) -> Any:
        return self._ids[index]

    def __len__(self) -> int:
        return len(self._ids)


@pytest.mark.parametrize(
    ("given", "found"),
    [
        (list, True),
        (tuple, True),
        (deque, True),
        (UserList, True),
        (lambda ids: _Ids(*ids), True),
        # A text is a sequence of texts too, and no list of ids.
        (lambda ids: ids[0], False),
    ],
    ids=["list", "tuple", "deque", "UserList", "its own", "text"],
)
async def test_a_sequence_of_ids_is_read_as_the_sequence_it_is(
    world: NativeWorld, given: Callable[[list[str]], Any], found: bool
) -> None:
    """``get_agents`` asks for a ``Sequence[str]``: any sequence of text is one, and finds its
    agents, where only a list or a tuple did."""
    agent = world.fill(The.AGENT, foreign=True)
    agents = await world.providers[0].get_agents(given([agent]))
    assert list(agents) == ([agent] if found else [])
