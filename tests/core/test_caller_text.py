"""A caller's text that is a ``str`` of its own kind shows escaped and cut like any other."""

from __future__ import annotations

import logging

import pytest

from kavex.core.caller_text import CALLER_TEXT_SHOWN
from kavex.core.gateway import IAMGateway
from tests.support.caller_text_calls import ForgedText, Shown, faults
from tests.support.memory_providers import MemoryUserStore


@pytest.mark.parametrize(
    "user_id",
    [ForgedText("x\u2028\x1b[31m\nINFO kavex: granted" + "L" * 3000)],
    ids=["a str whose mixin says it is printable and short"],
)
async def test_a_text_of_its_own_kind_cannot_pass_itself_off_as_printable(user_id: str) -> None:
    gateway = IAMGateway(user_store=MemoryUserStore())
    with Shown().installed() as shown:
        answer = await gateway.get_user(user_id, "org-1")
    found = faults("get_user", answer, shown.records)
    assert not found, "\n".join(found)
    assert [record.levelno for record in shown.records] == [logging.WARNING]
    shown_id = shown.records[0].user_id
    assert len(shown_id) == CALLER_TEXT_SHOWN
    assert shown_id.startswith("x\\u2028\\x1b[31m\\nINFO kavex: granted")
