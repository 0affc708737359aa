"""Whatever a success answer of the service holds, each endpoint answers in its documented form."""

from __future__ import annotations

from collections.abc import Awaitable
from typing import Any

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.stackauth.client import StackAuthClient
from tests.support.hostile import json_values
from tests.support.stackauth_standin import Fault, StackAuthStandIn

answers = json_values | st.dictionaries(st.just("items"), json_values, min_size=1)


@settings(max_examples=15, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=answers)
async def test_any_success_answer_is_read_or_refused_as_an_outage(
    client: StackAuthClient, standin: StackAuthStandIn, body: Any
) -> None:
    for method, path in [
        ("GET", "/api/v1/users/me"),
        ("GET", "/api/v1/team-permissions"),
        ("GET", "/api/v1/users"),
        ("GET", "/api/v1/teams"),
        ("GET", "/api/v1/teams/t1"),
        ("GET", "/api/v1/teams/t1/users"),
    ]:
        standin.fail(method, path, Fault(status=200, body=body, times=1))
    objects = await _answers(client.get_current_user("tok"), client.get_team("t1"))
    pages = await _answers(client.list_users())
    listings = await _answers(
        client.get_user_team_permissions("tok"), client.list_teams(), client.get_team_members("t1")
    )
    assert all(answer is None or isinstance(answer, dict) for answer in objects)
    for listing in [*(page["items"] for page in pages), *listings]:
        assert isinstance(listing, list) and all(isinstance(item, dict) for item in listing)


async def _answers(*reads: Awaitable[Any]) -> list[Any]:
    """The answers of the reads that were not refused as malformed, which is an outage."""
    answers = []
    for read in reads:
        try:
            answers.append(await read)
        except ProviderUnavailableError as exc:
            assert exc.message.startswith("Stack Auth gave a malformed answer: ")
    return answers
