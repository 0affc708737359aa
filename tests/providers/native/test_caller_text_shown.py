"""A caller's text reaches no log line, no exception text and no error message raw or uncut:
every public coroutine of the gateway and every protocol method of the native store, on a real
server, each text parameter given a forged line break, a U+2028, a terminal escape and
thousands of characters (``tests.support.caller_text_calls``)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from tests.support.caller_text_calls import (
    GatewayCase,
    check_gateway_case,
    check_protocol_case,
    gateway_cases,
    protocol_params,
)
from tests.support.native_world import NativeWorld, native_world
from tests.support.organization_bound_calls import Call
from tests.support.protocol_methods import ProtocolMethod


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    return await native_world(native_provider_of)


@pytest.mark.parametrize("case", gateway_cases(), ids=lambda case: case.label)
async def test_the_gateway_shows_a_callers_text_escaped_and_cut(
    world: NativeWorld, case: GatewayCase
) -> None:
    await check_gateway_case(world, case)


@pytest.mark.parametrize(("method", "made", "name", "place"), protocol_params())
async def test_the_store_shows_a_callers_text_escaped_and_cut(
    world: NativeWorld, method: ProtocolMethod, made: Call, name: str, place: int | str
) -> None:
    await check_protocol_case(world, method, made, name, place)
