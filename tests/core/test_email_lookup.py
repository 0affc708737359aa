"""An address names the one account that holds it, and none where several do: one rule for
the back ends' searches and the Django user mirror."""

from __future__ import annotations

import logging

import pytest

from kavex.core.email_lookup import holder_of_address, sole_holder

ADDRESS = "ada@example.com"

# The accounts a search answers, and the one the address names.
CASES = [
    ([], None),
    (["u1"], "u1"),
    (["u1", "u2"], None),
    (["u1", "u2", "u3"], None),
]


@pytest.mark.parametrize(("ids", "named"), CASES)
async def test_an_address_names_its_one_holder_and_none_of_several(
    ids: list[str], named: str | None, caplog: pytest.LogCaptureFixture
) -> None:
    records = [{"id": record_id, "email": ADDRESS.upper()} for record_id in ids]

    async def search(_: str) -> list[dict[str, str]]:
        return records

    with caplog.at_level(logging.WARNING, logger="kavex.core.email_lookup"):
        found = await holder_of_address(ADDRESS, search, lambda r: r["email"], lambda r: r["id"])
        held = sole_holder(records)
    assert (found and found["id"], held and held["id"]) == (named, named)
    if len(ids) > 1:
        assert caplog.messages, "several holders are refused without a word"
    assert ADDRESS not in caplog.text.lower()
