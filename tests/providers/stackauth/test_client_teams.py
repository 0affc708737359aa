"""The Stack Auth client's team and team permission endpoints against the stand-in."""

from __future__ import annotations

import logging
from collections.abc import Callable

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.client import logger as client_logger
from tests.support.log_lines import log_lines
from tests.support.stackauth_standin import Fault, StackAuthStandIn

LOGGER = client_logger.name
TEAMS = "/api/v1/teams"
GRANTS = "/api/v1/team-member-permissions"


def lines(caplog: pytest.LogCaptureFixture, level: int) -> list[str]:
    return log_lines(caplog, LOGGER, level)


@pytest.fixture
def team(standin: StackAuthStandIn) -> dict:
    """A team with two members, the first of them an administrator."""
    docs = standin.add_team("Docs", "t-docs", creator_user_id="u-1")
    standin.add_team("Ops", "t-ops")
    for user_id in ("u-1", "u-2"):
        standin.add_user(f"{user_id}@example.com", id=user_id)
    standin.join("t-docs", "u-1", "$admin")
    standin.join("t-docs", "u-2", "$member")
    return docs


# -- reading teams ------------------------------------------------------------------------------


async def test_teams_are_listed_with_admin_access_and_no_query(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict
) -> None:
    teams = await client.list_teams()
    assert [one["id"] for one in teams] == ["t-docs", "t-ops"]
    [seen] = standin.requests
    assert seen.raw_path == TEAMS and seen.query == []
    assert seen.headers["x-stack-access-type"] == "admin"
    assert seen.headers["x-stack-super-secret-admin-key"] == standin.super_secret_admin_key
    assert "x-stack-access-token" not in seen.headers


async def test_without_the_admin_key_the_refusal_is_an_outage_not_an_empty_list(
    make_client: Callable[..., StackAuthClient],
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    team: dict,
) -> None:
    client = make_client(super_secret_admin_key=None)
    with pytest.raises(ProviderUnavailableError, match="check project_id, super_secret_admin"):
        await client.list_teams()
    [error] = lines(caplog, logging.ERROR)
    assert error.startswith("Stack Auth refused Kavex's admin credentials for project ")
    assert "x-stack-secret-server-key" not in standin.requests[0].headers


@pytest.mark.parametrize(
    ("fault", "teams", "error"),
    [
        (Fault(status=200, body={"items": [{"id": "a"}, {"id": "b", "x": [1]}]}), None, None),
        (Fault(status=404, body="no"), [], "Stack Auth API error: 404 - no"),
    ],
)
async def test_team_listing_answers(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    fault: Fault,
    teams: list | None,
    error: str | None,
) -> None:
    standin.fail("GET", TEAMS, fault)
    expected = fault.body["items"] if teams is None else teams
    assert await client.list_teams() == expected
    assert lines(caplog, logging.ERROR) == ([error] if error else [])


async def test_a_team_is_read_with_server_access(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict
) -> None:
    assert await client.get_team("t-docs") == team
    assert standin.requests[0].headers["x-stack-access-type"] == "server"


@pytest.mark.parametrize(
    ("fault", "warning", "error"),
    [
        (None, "Team not found: t-none", None),
        (Fault(status=400, body="no"), None, "Stack Auth API error: 400 - no"),
    ],
)
async def test_a_missing_or_failing_team_gives_none(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    fault: Fault | None,
    warning: str | None,
    error: str | None,
) -> None:
    if fault is not None:
        standin.fail("GET", "/api/v1/teams/t-none", fault)
    assert await client.get_team("t-none") is None
    assert lines(caplog, logging.WARNING) == ([warning] if warning else [])
    assert lines(caplog, logging.ERROR) == ([error] if error else [])


@pytest.mark.parametrize(
    ("team_id", "raw_path"),
    [
        ("a/b", "/api/v1/teams/a%2Fb"),
        ("q?x#y", "/api/v1/teams/q%3Fx%23y"),
        ("...", "/api/v1/teams/..."),
    ],
)
async def test_a_team_id_stays_one_path_segment(
    client: StackAuthClient, standin: StackAuthStandIn, team_id: str, raw_path: str
) -> None:
    standin.add_team("Odd", team_id)
    assert (await client.get_team(team_id) or {}).get("id") == team_id
    assert await client.get_team_members(team_id) == []
    assert [seen.raw_path for seen in standin.requests] == [raw_path, raw_path + "/users"]


async def test_team_members_are_the_users_of_the_team(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict, caplog: pytest.LogCaptureFixture
) -> None:
    members = await client.get_team_members("t-docs")
    assert [member["id"] for member in members] == ["u-1", "u-2"]
    assert standin.requests[0].raw_path == "/api/v1/teams/t-docs/users"
    assert await client.get_team_members("t-none") == []
    assert lines(caplog, logging.WARNING) == []
    [error] = lines(caplog, logging.ERROR)
    assert error.startswith("Stack Auth API error: 404 - ")


# -- granting and withdrawing -------------------------------------------------------------------


@pytest.mark.parametrize("permission_id", ["$admin", "admin", "docs:edit"])
async def test_a_grant_sends_exactly_the_three_values(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict, permission_id: str
) -> None:
    assert await client.add_team_member_permission("t-docs", "u-2", permission_id) is True
    [seen] = standin.requests
    assert seen.method == "POST" and seen.raw_path == GRANTS
    assert seen.json == {"team_id": "t-docs", "user_id": "u-2", "permission_id": permission_id}
    assert list(seen.json) == ["team_id", "user_id", "permission_id"]
    assert permission_id in standin.grants[("t-docs", "u-2")]


@pytest.mark.parametrize(
    ("status", "granted"), [(200, True), (201, True), (204, False), (409, False)]
)
async def test_grant_statuses(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    status: int,
    granted: bool,
) -> None:
    standin.fail("POST", GRANTS, Fault(status=status, body="" if status != 409 else "held"))
    assert await client.add_team_member_permission("t", "u", "$admin") is granted
    expected = (
        []
        if granted
        else [f"Stack Auth add permission failed: {status} - " + ("held" if status == 409 else "")]
    )
    assert lines(caplog, logging.ERROR) == expected


async def test_a_grant_to_someone_outside_the_team_is_refused(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict, caplog: pytest.LogCaptureFixture
) -> None:
    standin.add_user("out@example.com", id="u-out")
    assert await client.add_team_member_permission("t-docs", "u-out", "$admin") is False
    [error] = lines(caplog, logging.ERROR)
    assert error.startswith("Stack Auth add permission failed: 404 - ")


async def test_a_withdrawal_sends_the_values_as_a_query_without_body(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict
) -> None:
    assert await client.remove_team_member_permission("t-docs", "u-1", "$admin") is True
    [seen] = standin.requests
    assert seen.method == "DELETE" and seen.raw_path == GRANTS and seen.body == b""
    assert seen.query == [("team_id", "t-docs"), ("user_id", "u-1"), ("permission_id", "$admin")]
    assert "$admin" not in standin.grants[("t-docs", "u-1")]


@pytest.mark.parametrize(
    ("status", "removed"), [(200, True), (204, True), (201, False), (404, False)]
)
async def test_withdrawal_statuses(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    status: int,
    removed: bool,
) -> None:
    standin.fail("DELETE", GRANTS, Fault(status=status, body=None if status == 204 else "x"))
    assert await client.remove_team_member_permission("t", "u", "$admin") is removed
    expected = [] if removed else [f"Stack Auth remove permission failed: {status} - x"]
    assert lines(caplog, logging.ERROR) == expected


# -- answers that are not the JSON expected ----------------------------------------------------


@pytest.mark.parametrize(
    ("call", "path"),
    [
        (lambda c: c.list_teams(), TEAMS),
        (lambda c: c.get_team("t1"), f"{TEAMS}/t1"),
        (lambda c: c.get_team_members("t1"), f"{TEAMS}/t1/users"),
    ],
)
@pytest.mark.parametrize("body", ["not json", "[]", '{"items": {"a": 1}}', '{"items": ["a"]}'])
async def test_a_read_answer_that_is_not_the_json_expected_is_an_outage(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    call: Callable[[StackAuthClient], object],
    path: str,
    body: str,
) -> None:
    # A team object without the id asked for is no answer about that team either.
    standin.fail("GET", path, Fault(status=200, body=body))
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(client)  # type: ignore[misc]
    assert raised.value.message.startswith("Stack Auth gave a malformed answer: GET /api/v1/teams")
    assert lines(caplog, logging.ERROR) == []


async def test_the_permission_endpoints_never_read_a_body(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    standin.fail("POST", GRANTS, Fault(status=201, body="not json"))
    standin.fail("DELETE", GRANTS, Fault(status=200, body="not json"))
    assert await client.add_team_member_permission("t", "u", "p") is True
    assert await client.remove_team_member_permission("t", "u", "p") is True


# -- one member's permissions -------------------------------------------------------------------


async def test_one_member_s_permissions_are_read_with_server_access(
    client: StackAuthClient, standin: StackAuthStandIn, team: dict
) -> None:
    standin.add_team("Other", "t-other")
    standin.join("t-other", "u-1", "$member")
    items = await client.get_team_member_permissions("t-docs", "u-1")
    assert items == [{"id": "$admin", "team_id": "t-docs", "user_id": "u-1"}]
    [seen] = standin.requests
    assert seen.raw_path == "/api/v1/team-permissions"
    assert seen.query == [("team_id", "t-docs"), ("user_id", "u-1")]
    assert seen.headers["x-stack-access-type"] == "server"
    assert "x-stack-access-token" not in seen.headers


@pytest.mark.parametrize(("team_id", "user_id"), [("", "u-1"), ("t-docs", "")])
async def test_one_member_s_permissions_need_both_identifiers(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    team_id: str,
    user_id: str,
) -> None:
    assert await client.get_team_member_permissions(team_id, user_id) == []
    assert standin.requests == []
    # The caller's ids name no member: an ordinary answer, no error of the service.
    assert lines(caplog, logging.ERROR) == []
    [line] = lines(caplog, logging.DEBUG)
    assert line.endswith("not sent: a team id and a user id are required")
