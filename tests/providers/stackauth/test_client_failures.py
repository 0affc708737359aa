"""What every Stack Auth endpoint answers when no answer comes, the service stays unavailable, or
it refuses the request."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.client import logger as client_logger
from tests.support.asgi_server import unused_port_socket
from tests.support.log_lines import log_lines
from tests.support.stackauth_standin import Fault, StackAuthStandIn

Call = Callable[[StackAuthClient], Awaitable[Any]]
API_ERROR = "Stack Auth API error: 400 - "

# The endpoint, its failure value and the error line a refusal (400) leaves.
ENDPOINTS: list[tuple[str, Call, Any, str]] = [
    ("get_current_user", lambda c: c.get_current_user("tok"), None, API_ERROR),
    ("get_user_team_permissions", lambda c: c.get_user_team_permissions("tok"), [], ""),
    ("get_user_by_id", lambda c: c.get_user_by_id("u1"), None, API_ERROR),
    ("list_users", lambda c: c.list_users(), {"items": [], "pagination": {}}, API_ERROR),
    ("create_user", lambda c: c.create_user({"primaryEmail": "a@b.c"}), None, API_ERROR),
    ("update_user", lambda c: c.update_user("u1", {}), None, API_ERROR),
    ("delete_user", lambda c: c.delete_user("u1"), False, API_ERROR),
    ("list_teams", lambda c: c.list_teams(), [], API_ERROR),
    ("get_team", lambda c: c.get_team("t1"), None, API_ERROR),
    ("get_team_members", lambda c: c.get_team_members("t1"), [], API_ERROR),
    (
        "get_team_member_permissions",
        lambda c: c.get_team_member_permissions("t1", "u1"),
        [],
        API_ERROR,
    ),
    (
        "add_team_member_permission",
        lambda c: c.add_team_member_permission("t1", "u1", "$admin"),
        False,
        "Stack Auth add permission failed: 400 - ",
    ),
    (
        "remove_team_member_permission",
        lambda c: c.remove_team_member_permission("t1", "u1", "$admin"),
        False,
        "Stack Auth remove permission failed: 400 - ",
    ),
]
IDS = [endpoint[0] for endpoint in ENDPOINTS]
CALLS = [endpoint[:2] for endpoint in ENDPOINTS]
PATHS = (
    "/api/v1/users/me",
    "/api/v1/team-permissions",
    "/api/v1/users",
    "/api/v1/users/u1",
    "/api/v1/teams",
    "/api/v1/teams/t1",
    "/api/v1/teams/t1/users",
    "/api/v1/team-member-permissions",
)
# Creations are not sent again after an answer: the service may have done the work.
SENT_ONCE = {"create_user", "add_team_member_permission"}


def fail_everywhere(standin: StackAuthStandIn, fault: Fault) -> None:
    for path in PATHS:
        for method in ("GET", "POST", "PATCH", "DELETE"):
            standin.fail(method, path, fault)


def assert_outage(
    raised: pytest.ExceptionInfo[ProviderUnavailableError], kind: str, what: str
) -> None:
    assert raised.value.provider == "stackauth"
    # The kind of failure and the endpoint's path template only: no identifier or body text.
    assert raised.value.message.startswith(f"Stack Auth {kind}: ")
    assert what in raised.value.message
    assert "u1" not in raised.value.message and "t1" not in raised.value.message


@pytest.mark.parametrize(("name", "call"), CALLS, ids=IDS)
async def test_no_answer_is_an_outage_not_the_failure_value(
    make_client: Callable[..., StackAuthClient],
    caplog: pytest.LogCaptureFixture,
    name: str,
    call: Call,
) -> None:
    with unused_port_socket() as dead:
        client = make_client(base_url=f"http://127.0.0.1:{dead.getsockname()[1]}")
        with pytest.raises(ProviderUnavailableError) as raised:
            await call(client)
    assert_outage(raised, "cannot be reached", "got no answer (ConnectError)")
    # Whoever answers the outage logs it: the client adds no error line of its own.
    assert log_lines(caplog, client_logger.name, logging.ERROR) == []


@pytest.mark.parametrize(("name", "call"), CALLS, ids=IDS)
async def test_persistent_503_is_an_outage_after_the_retries(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    name: str,
    call: Call,
) -> None:
    fail_everywhere(standin, Fault(status=503, body="busy"))
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(client)
    # The service answered: it is unavailable, not unreachable.
    assert_outage(raised, "is unavailable", "answered 503")
    assert len(standin.requests) == (1 if name in SENT_ONCE else 4)
    assert log_lines(caplog, client_logger.name, logging.ERROR) == []


@pytest.mark.parametrize(("name", "call", "failure", "line"), ENDPOINTS, ids=IDS)
async def test_a_refusal_gives_the_failure_value_and_one_line(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    name: str,
    call: Call,
    failure: Any,
    line: str,
) -> None:
    fail_everywhere(standin, Fault(status=400, body="no"))
    assert await call(client) == failure
    assert len(standin.requests) == 1
    assert log_lines(caplog, client_logger.name, logging.ERROR) == ([line + "no"] if line else [])


# The endpoints that read a success answer's body, and whether it is a listing.
READERS = {
    name: call
    for name, call in CALLS
    if name
    in {
        "get_current_user",
        "get_user_by_id",
        "create_user",
        "update_user",
        "get_team",
    }
}
LISTINGS = {
    name: call
    for name, call in CALLS
    if name
    in {
        "get_user_team_permissions",
        "list_users",
        "list_teams",
        "get_team_members",
        "get_team_member_permissions",
    }
}
NOT_JSON = {
    "maintenance page": "<html><body>Down for maintenance</body></html>",
    "truncated": '{"id": "u1", "primary_',
    "too deep": "[" * 100_000,
}
NOT_A_LISTING = {"no items": {}, "items not a list": {"items": "x"}, "not items": {"items": [1]}}
MALFORMED = [
    *(
        (name, call, case, body, "the body is not JSON")
        for name, call in (READERS | LISTINGS).items()
        for case, body in NOT_JSON.items()
    ),
    *(
        (name, call, "a list", "[]", "the body is not a JSON object")
        for name, call in (READERS | LISTINGS).items()
    ),
    *(
        (name, call, case, body, '"items" is not a list of objects')
        for name, call in LISTINGS.items()
        for case, body in NOT_A_LISTING.items()
    ),
]


@pytest.mark.parametrize(
    ("name", "call", "case", "body", "reason"),
    MALFORMED,
    ids=[f"{name}-{case}" for name, _, case, *_ in MALFORMED],
)
async def test_a_success_answer_that_is_not_the_json_expected_is_an_outage(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    name: str,
    call: Call,
    case: str,
    body: Any,
    reason: str,
) -> None:
    fail_everywhere(standin, Fault(status=200, body=body))
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(client)
    assert_outage(raised, "gave a malformed answer", f"answered 200, {reason}")
    assert "maintenance" not in raised.value.message
    assert log_lines(caplog, client_logger.name, logging.ERROR) == []
