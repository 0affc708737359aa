"""Whatever a success answer of the service holds, each endpoint answers in its documented form."""

from __future__ import annotations

from typing import Any

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.providers.stackauth.client import StackAuthClient
from tests.support.hostile import json_values
from tests.support.stackauth_standin import Fault, StackAuthStandIn

answers = json_values | st.dictionaries(st.just("items"), json_values, min_size=1)


@settings(max_examples=15, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(body=answers)
async def test_any_success_answer_is_read_or_refused_as_malformed(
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
    user = await client.get_current_user("tok")
    permissions = await client.get_user_team_permissions("tok")
    page = await client.list_users()
    teams = await client.list_teams()
    team = await client.get_team("t1")
    members = await client.get_team_members("t1")
    assert user is None or isinstance(user, dict)
    assert team is None or isinstance(team, dict)
    for listing in (permissions, teams, members, page.get("items", [])):
        assert isinstance(listing, list) and all(isinstance(item, dict) for item in listing)
