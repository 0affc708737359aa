"""Every call of the published protocols that names an organisation and a record touches only
that organisation's records, on the native store on a real server: another organisation's
user, role, key, agent, session or integration is answered as an unknown one, and nothing of
it changes (``tests.support.organization_bound_calls`` holds the table, made from the
protocols)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Protocol

import pytest

from kavex.core.types.user import User
from tests.support.native_world import NativeWorld, native_world
from tests.support.organization_bound_calls import (
    bounded_cases,
    bounded_methods,
    calls_of,
    check_bounded,
    unused_table_rows,
)
from tests.support.protocol_methods import ProtocolMethod, protocol_methods


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    return await native_world(native_provider_of)


@pytest.mark.parametrize(("method", "number"), bounded_cases())
async def test_a_call_naming_an_organisation_touches_only_its_records(
    world: NativeWorld, method: ProtocolMethod, number: int
) -> None:
    await check_bounded(world, method, number)


def test_the_table_names_only_methods_of_the_protocols() -> None:
    assert unused_table_rows() == []


class _Grown(Protocol):
    """A protocol as it may grow: a look-up by a name that is no id, and a count."""

    async def get_user_by_username(self, username: str, organization_id: str) -> User | None: ...

    async def count_members(self, organization_id: str) -> int: ...


def test_a_method_with_an_organization_id_fails_until_the_table_holds_it() -> None:
    grown = bounded_methods(protocol_methods([_Grown]))
    assert [method.name for method in grown] == ["get_user_by_username", "count_members"]
    for method in grown:
        with pytest.raises(AssertionError, match="add one to CALLS, or"):
            calls_of(method)
