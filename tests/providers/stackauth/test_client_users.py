"""The Stack Auth client's user endpoints against the stand-in."""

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
ME = "/api/v1/users/me"
PERMISSIONS = "/api/v1/team-permissions"
USERS = "/api/v1/users"


def lines(caplog: pytest.LogCaptureFixture, level: int) -> list[str]:
    return log_lines(caplog, LOGGER, level)


@pytest.fixture
def signed_in(standin: StackAuthStandIn) -> tuple[dict, str]:
    """A user who is a member of two teams, with its access token."""
    docs = standin.add_team("Docs", "t-docs")
    ops = standin.add_team("Ops", "t-ops")
    user = standin.add_user("mira@example.com", "Mira Quell", id="u-mira")
    standin.join(docs["id"], user["id"], "$admin", select=True)
    standin.join(ops["id"], user["id"], "$member")
    return user, standin.issue_token(user["id"])


# -- the signed-in user -------------------------------------------------------------------------


async def test_the_current_user_is_read_with_client_access_and_the_token(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    user, token = signed_in
    answer = await client.get_current_user(token)
    assert answer is not None and answer["id"] == user["id"]
    assert answer["selected_team"]["id"] == "t-docs"
    [seen] = standin.requests
    assert seen.method == "GET" and seen.raw_path == ME
    assert seen.headers["x-stack-access-type"] == "client"
    assert seen.headers["x-stack-access-token"] == token
    assert "x-stack-secret-server-key" not in seen.headers


@pytest.mark.parametrize(
    ("token", "fault", "refusal", "error"),
    [
        ("not-a-token", None, "Token validation failed: 401", None),
        (None, Fault(status=403, body="forbidden"), "Token validation failed: 403", None),
        (None, Fault(status=400, body="bad"), None, "Stack Auth API error: 400 - bad"),
    ],
)
async def test_a_refused_current_user_request_gives_none(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    signed_in: tuple[dict, str],
    caplog: pytest.LogCaptureFixture,
    token: str | None,
    fault: Fault | None,
    refusal: str | None,
    error: str | None,
) -> None:
    if fault is not None:
        standin.fail("GET", ME, fault)
    assert await client.get_current_user(token or signed_in[1]) is None
    # A refused token is an ordinary answer: DEBUG, as every provider logs it.
    assert lines(caplog, logging.DEBUG) == ([refusal] if refusal else [])
    assert lines(caplog, logging.WARNING) == []
    assert lines(caplog, logging.ERROR) == ([error] if error else [])


async def test_team_permissions_of_the_token_owner(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    user, token = signed_in
    items = await client.get_user_team_permissions(token)
    assert sorted((item["team_id"], item["id"]) for item in items) == [
        ("t-docs", "$admin"),
        ("t-ops", "$member"),
    ]
    assert all(item["user_id"] == user["id"] for item in items)
    [seen] = standin.requests
    assert seen.raw_path == PERMISSIONS and seen.query == [("user_id", "me")]
    assert seen.headers["x-stack-access-token"] == token


@pytest.mark.parametrize(
    ("fault", "warning"),
    [
        (Fault(status=404, body="gone"), "Failed to get team permissions: 404"),
        (Fault(status=400), "Failed to get team permissions: 400"),
    ],
)
async def test_team_permissions_failures_give_an_empty_list(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    signed_in: tuple[dict, str],
    caplog: pytest.LogCaptureFixture,
    fault: Fault,
    warning: str | None,
) -> None:
    standin.fail("GET", PERMISSIONS, fault)
    assert await client.get_user_team_permissions(signed_in[1]) == []
    assert lines(caplog, logging.WARNING)[-1:] == ([warning] if warning else [])
    assert lines(caplog, logging.ERROR) == []


async def test_team_permissions_without_their_items_are_an_outage(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    standin.fail("GET", PERMISSIONS, Fault(status=200, body={"other": 1}))
    with pytest.raises(ProviderUnavailableError, match='"items" is not a list of objects$'):
        await client.get_user_team_permissions(signed_in[1])


# -- users by id --------------------------------------------------------------------------------


async def test_a_user_is_read_by_id_with_server_access(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    answer = await client.get_user_by_id("u-mira")
    assert answer is not None and answer["primary_email"] == "mira@example.com"
    [seen] = standin.requests
    assert seen.headers["x-stack-access-type"] == "server"
    assert seen.headers["x-stack-secret-server-key"] == standin.secret_server_key
    assert "x-stack-access-token" not in seen.headers


async def test_an_unknown_user_gives_none_and_a_warning(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    assert await client.get_user_by_id("nobody") is None
    assert lines(caplog, logging.WARNING) == ["User not found: nobody"]
    assert lines(caplog, logging.ERROR) == []


@pytest.mark.parametrize(
    ("user_id", "raw_path"),
    [
        ("a/b", "/api/v1/users/a%2Fb"),
        ("a?b=1#c", "/api/v1/users/a%3Fb%3D1%23c"),
        ("...", "/api/v1/users/..."),
        ("ü ß", "/api/v1/users/%C3%BC%20%C3%9F"),
    ],
)
async def test_an_id_stays_one_path_segment(
    client: StackAuthClient, standin: StackAuthStandIn, user_id: str, raw_path: str
) -> None:
    standin.add_user("odd@example.com", id=user_id)
    assert (await client.get_user_by_id(user_id) or {}).get("id") == user_id
    assert await client.update_user(user_id, {"displayName": "Odd"}) is not None
    assert await client.delete_user(user_id) is True
    assert [seen.raw_path for seen in standin.requests] == [raw_path] * 3


@pytest.mark.parametrize("user_id", ["", "lone\ud800surrogate", ".", ".."])
async def test_an_id_that_cannot_name_a_user_sends_nothing(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    user_id: str,
) -> None:
    assert await client.get_user_by_id(user_id) is None
    assert await client.update_user(user_id, {}) is None
    assert await client.delete_user(user_id) is False
    assert standin.requests == []
    # The caller's id names no user: an ordinary answer, no error of the service.
    assert lines(caplog, logging.ERROR) == []
    assert len([line for line in lines(caplog, logging.DEBUG) if "not sent" in line]) == 3


# -- listing ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("arguments", "query"),
    [
        ({}, [("limit", "100")]),
        (
            {"team_id": "t-docs", "cursor": "1", "email": "mira", "limit": 5},
            [("limit", "5"), ("team_id", "t-docs"), ("cursor", "1"), ("email", "mira")],
        ),
        ({"team_id": "", "cursor": "", "email": ""}, [("limit", "100")]),
        ({"limit": 0}, [("limit", "0")]),
    ],
)
async def test_the_user_listing_query(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    arguments: dict,
    query: list[tuple[str, str]],
) -> None:
    page = await client.list_users(**arguments)
    assert set(page) == {"items", "pagination"}
    [seen] = standin.requests
    assert seen.raw_path == USERS and seen.query == query


async def test_the_user_listing_filters_by_team_and_pages(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    for n in range(3):
        standin.join("t-ops", standin.add_user(f"ops{n}@example.com")["id"])
    first = await client.list_users(team_id="t-ops", limit=3)
    assert len(first["items"]) == 3
    rest = await client.list_users(
        team_id="t-ops", limit=3, cursor=first["pagination"]["next_cursor"]
    )
    emails = {user["primary_email"] for user in first["items"] + rest["items"]}
    assert emails == {
        "mira@example.com",
        "ops0@example.com",
        "ops1@example.com",
        "ops2@example.com",
    }


async def test_a_refused_listing_gives_a_new_empty_page_each_time(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    standin.fail("GET", USERS, Fault(status=400, body="no"))
    first = await client.list_users()
    assert first == {"items": [], "pagination": {}}
    first["items"].append("changed")
    assert await client.list_users() == {"items": [], "pagination": {}}
    assert len(lines(caplog, logging.ERROR)) == 2


@pytest.mark.parametrize(
    "fault",
    [
        Fault(status=200, body=["not", "an", "object"]),
        Fault(status=200, body={"items": [1, 2]}),
        Fault(status=200, body="not json"),
    ],
)
async def test_a_listing_that_is_not_one_is_an_outage(
    client: StackAuthClient, standin: StackAuthStandIn, fault: Fault
) -> None:
    standin.fail("GET", USERS, fault)
    with pytest.raises(ProviderUnavailableError, match="^Stack Auth gave a malformed answer: "):
        await client.list_users()


# -- writes -------------------------------------------------------------------------------------


async def test_a_user_is_created_from_the_body_given_unchanged(
    client: StackAuthClient, standin: StackAuthStandIn
) -> None:
    body = {
        "primaryEmail": "new@example.com",
        "displayName": "New Person",
        "primaryEmailVerified": True,
        "password": "correct horse battery staple",
        "extraKey": [1, 2],
    }
    created = await client.create_user(body)
    assert created is not None and created["primary_email"] == "new@example.com"
    assert created["display_name"] == "New Person" and created["has_password"] is True
    [seen] = standin.requests
    assert seen.method == "POST" and seen.json == body
    assert seen.headers["x-stack-access-type"] == "server"


@pytest.mark.parametrize(
    ("status", "created"), [(200, True), (201, True), (409, False), (400, False)]
)
async def test_creation_success_statuses(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    status: int,
    created: bool,
) -> None:
    standin.fail("POST", USERS, Fault(status=status, body={"id": "u-x"}))
    answer = await client.create_user({"primaryEmail": "x@example.com"})
    assert (answer == {"id": "u-x"}) is created
    errors = lines(caplog, logging.ERROR)
    assert errors == ([] if created else [f'Stack Auth API error: {status} - {{"id": "u-x"}}'])


async def test_a_duplicate_e_mail_is_refused_by_the_service(
    client: StackAuthClient, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    standin.add_user("taken@example.com")
    assert await client.create_user({"primaryEmail": "taken@example.com"}) is None
    [error] = lines(caplog, logging.ERROR)
    assert error.startswith("Stack Auth API error: 409 - ")


async def test_a_user_is_updated_with_the_body_given(
    client: StackAuthClient, standin: StackAuthStandIn, signed_in: tuple[dict, str]
) -> None:
    updated = await client.update_user("u-mira", {"displayName": "Mira Dova", "unlisted": 1})
    assert updated is not None and updated["display_name"] == "Mira Dova"
    assert standin.requests[0].json == {"displayName": "Mira Dova", "unlisted": 1}
    assert await client.update_user("nobody", {}) is None


@pytest.mark.parametrize("status", [201, 204])
async def test_an_update_succeeds_with_200_only(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    status: int,
) -> None:
    standin.fail("PATCH", "/api/v1/users/u1", Fault(status=status, body=""))
    assert await client.update_user("u1", {}) is None
    assert lines(caplog, logging.ERROR) == [f"Stack Auth API error: {status} - "]


@pytest.mark.parametrize(
    ("fault", "deleted"),
    [(None, True), (Fault(status=204, body=None), True), (Fault(status=404, body="no"), False)],
)
async def test_deletion(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    signed_in: tuple[dict, str],
    fault: Fault | None,
    deleted: bool,
) -> None:
    if fault is not None:
        standin.fail("DELETE", "/api/v1/users/u-mira", fault)
    assert await client.delete_user("u-mira") is deleted
    assert ("u-mira" not in standin.users) is (fault is None)


# -- answers that are not the JSON expected ----------------------------------------------------


@pytest.mark.parametrize("body", ["not json", "[1, 2]", '"text"', "[" * 100_000])
@pytest.mark.parametrize(
    ("name", "call", "path"),
    [
        ("get_current_user", lambda c: c.get_current_user("tok"), ME),
        ("get_user_by_id", lambda c: c.get_user_by_id("u1"), "/api/v1/users/u1"),
        ("create_user", lambda c: c.create_user({}), USERS),
        ("update_user", lambda c: c.update_user("u1", {}), "/api/v1/users/u1"),
        ("get_user_team_permissions", lambda c: c.get_user_team_permissions("tok"), PERMISSIONS),
    ],
)
async def test_a_success_answer_that_is_not_the_json_expected_is_an_outage(
    client: StackAuthClient,
    standin: StackAuthStandIn,
    caplog: pytest.LogCaptureFixture,
    body: str,
    name: str,
    call: Callable[[StackAuthClient], object],
    path: str,
) -> None:
    standin.fail("GET", path, Fault(status=200, body=body))
    standin.fail("POST", path, Fault(status=201, body=body))
    standin.fail("PATCH", path, Fault(status=200, body=body))
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(client)  # type: ignore[misc]
    assert raised.value.message.startswith("Stack Auth gave a malformed answer: ")
    # The endpoint's path template, not the identifier in it.
    assert path.replace("u1", "{}") in raised.value.message
    assert lines(caplog, logging.ERROR) == []
