"""A caller's text reaches no log line, no exception text and no error message raw or uncut:
every public coroutine of the gateway and every protocol method of the native store, on a real
server, each text parameter given a forged line break, a U+2028, a terminal escape and
thousands of characters (``tests.support.caller_text_calls``)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from tests.support.caller_text_calls import (
    HOSTILE,
    GatewayCase,
    Shown,
    faults,
    gateway_call,
    gateway_cases,
    outcome_of,
    protocol_cases,
)
from tests.support.native_world import NativeWorld, native_world
from tests.support.organization_bound_calls import Call, The
from tests.support.protocol_methods import ProtocolMethod


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    return await native_world(native_provider_of)


@pytest.mark.parametrize("case", gateway_cases(), ids=lambda case: case.label)
async def test_the_gateway_shows_a_callers_text_escaped_and_cut(
    world: NativeWorld, case: GatewayCase
) -> None:
    args, kwargs = gateway_call(world, case)
    with Shown().installed() as shown:
        outcome = await outcome_of(getattr(world.gateway, case.name), *args, **kwargs)
    found = faults(case.label, outcome, shown.records)
    assert not found, "\n".join(found)


def _filler(world: NativeWorld) -> Callable[[The], Any]:
    # Every other argument names the other organisation's records, so that the call goes as
    # far as its hostile text lets it.
    there = world.foreign[The.USER_RECORD].organization_id
    return lambda placeholder: (
        there if placeholder is The.ORG else world.fill(placeholder, foreign=True)
    )


def _replaced(made: Call, place: int | str, value: str) -> Call:
    if isinstance(place, int):
        args = list(made.args)
        args[place] = [value] if isinstance(args[place], list) else value
        return Call(tuple(args), made.kwargs, made.crossing)
    return Call(made.args, {**made.kwargs, place: value}, made.crossing)


@pytest.mark.parametrize(
    ("method", "made", "name", "place"),
    [
        pytest.param(*case, id=f"{case[0].label}({case[1].label}) {case[2]}")
        for case in protocol_cases()
    ],
)
async def test_the_store_shows_a_callers_text_escaped_and_cut(
    world: NativeWorld, method: ProtocolMethod, made: Call, name: str, place: int | str
) -> None:
    subject = world.subject(method)
    if subject is None:
        pytest.skip(f"the native store serves no {method.label}")
    found = []
    for kind, hostile in HOSTILE.items():
        try:
            args, kwargs = _replaced(made, place, hostile).filled(_filler(world))
        except pytest.skip.Exception as skipped:
            pytest.skip(skipped.msg)
        with Shown().installed() as shown:
            outcome = await outcome_of(getattr(subject, method.name), *args, **kwargs)
        found += faults(f"{method.label} {name}={kind}", outcome, shown.records)
    assert not found, "\n".join(found)
