"""A caller's text reaches no log line, no exception text and no error message raw or uncut:
every public coroutine of the gateway and every protocol method of the native store, on a real
server, each text parameter given a forged line break, a U+2028, a terminal escape and
thousands of characters (``tests.support.caller_text_calls``)."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from tests.support.caller_text_calls import shown_text_tests
from tests.support.native_world import NativeWorld, native_world


@pytest.fixture
async def world(native_provider_of: Callable[..., Any]) -> NativeWorld:
    return await native_world(native_provider_of)


test_the_gateway_shows_a_callers_text, test_the_store_shows_a_callers_text = shown_text_tests()
