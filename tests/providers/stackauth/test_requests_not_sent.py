"""Requests Kavex does not send to Stack Auth: an id the interface's paths read as something
else names no user (no request, "not found"); a base URL that is no absolute http or https URL
is refused with the settings; a request Kavex's own settings keep it from building is an
outage, never a user's refusal."""

from __future__ import annotations

import logging
from collections.abc import Callable
from typing import Any

import pydantic
import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.result import ErrorCode
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.provider import StackAuthProvider
from tests.support.stackauth_standin import StackAuthStandIn

TEAM = "t-docs"


@pytest.fixture
def gateway(provider: StackAuthProvider, standin: StackAuthStandIn) -> IAMGateway:
    standin.add_team("Docs", TEAM)
    return IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)


@pytest.mark.parametrize("user_id", ["me", "ME", "nobody"])
async def test_an_id_the_paths_read_as_the_caller_names_no_user(
    gateway: IAMGateway, standin: StackAuthStandIn, user_id: str
) -> None:
    user = await gateway.get_user(user_id, TEAM)
    assert user.error is not None and user.error.code is ErrorCode.USER_NOT_FOUND
    allowed = await gateway.check_permission(user_id, "docs:edit", TEAM)
    assert allowed.is_ok and allowed.value is False
    roles = await gateway.get_user_roles(user_id, TEAM)
    assert roles.is_ok or roles.error.code is not ErrorCode.PROVIDER_UNAVAILABLE
    if user_id.lower() == "me":
        assert standin.requests == []


async def test_an_owner_id_the_paths_read_as_the_caller_is_sent_nowhere(
    make_client: Callable[..., StackAuthClient], standin: StackAuthStandIn
) -> None:
    client = make_client()
    assert await client.get_user_teams("me") == []
    assert await client.get_team_member_permissions(TEAM, "me") == []
    assert await client.get_user_by_id("me") is None
    assert standin.requests == []


@pytest.mark.parametrize("identifier", [".", ".."])
async def test_a_dot_segment_names_no_record_and_is_sent_nowhere(
    gateway: IAMGateway,
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    identifier: str,
) -> None:
    # Percent-encoded or not, the service's URL parser reads it as a dot segment:
    # "/api/v1/teams/%2E%2E/users" would be "/api/v1/users", every user of the project.
    standin.add_user("ana@example.com")
    user = await gateway.get_user(identifier, TEAM)
    assert user.error is not None and user.error.code is ErrorCode.USER_NOT_FOUND
    assert await provider.get_organization(identifier) is None
    assert standin.requests == []
    # The members are asked of the users listing, where the id is a query value, no segment.
    assert await provider.get_organization_members(identifier) == []
    assert [(r.raw_path, dict(r.query)["team_id"]) for r in standin.requests] == [
        ("/api/v1/users", identifier)
    ]


@pytest.mark.parametrize(
    "base_url",
    [
        "auth.example.com",
        "localhost:8102",
        "ftp://auth.example.com",
        "https://",
        "http://[::1",
        "http://host:port",
        "https://auth.example.com/?project=x",
        "https://kavex:pw-secret@auth.example.com/#top",
        "",
    ],
)
def test_a_base_url_that_is_no_absolute_http_url_is_refused_at_construction(
    base_url: str,
) -> None:
    with pytest.raises(pydantic.ValidationError) as caught:
        StackAuthConfig(base_url=base_url, project_id="p", publishable_client_key="pck")
    assert [error["loc"] for error in caught.value.errors()] == [("base_url",)]
    assert "absolute http or https URL" in str(caught.value) or "query" in str(caught.value)
    assert "pw-secret" not in str(caught.value)


@pytest.mark.parametrize(
    "overrides",
    [{"publishable_client_key": "pck-\u00e9"}, {"publishable_client_key": "pck\nX-Injected: 1"}],
)
async def test_a_request_kavex_cannot_build_is_an_outage(
    make_client: Callable[..., StackAuthClient],
    standin: StackAuthStandIn,
    overrides: dict[str, str],
) -> None:
    standin.add_user("mira@example.com", id="u-mira")
    client = make_client(**overrides)
    with pytest.raises(ProviderUnavailableError):
        await client.get_current_user(standin.issue_token("u-mira"))
    assert standin.requests == []
    assert await client.health_check() is False


async def test_a_server_key_kavex_cannot_send_is_an_outage(
    make_client: Callable[..., StackAuthClient], standin: StackAuthStandIn
) -> None:
    standin.add_user("mira@example.com", id="u-mira")
    client = make_client(secret_server_key="ssk-\u2603")
    with pytest.raises(ProviderUnavailableError):
        await client.get_user_by_id("u-mira")
    assert standin.requests == []
    assert await client.health_check() is False


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.get_user_organizations(7),
        lambda p: p.get_user_organizations("me"),
        lambda p: p.get_user_by_id(b"an-id", TEAM),
        lambda p: p.check_permission("me", "docs:edit", TEAM),
    ],
    ids=["wrong type", "the caller's own", "bytes", "permission of the caller's own"],
)
async def test_an_id_that_names_no_user_is_no_error_in_the_log(
    gateway: IAMGateway,
    provider: StackAuthProvider,
    caplog: pytest.LogCaptureFixture,
    call: Callable[[StackAuthProvider], Any],
) -> None:
    """A caller's id Kavex does not send is an ordinary answer (nothing found), logged at
    debug level, never as an error of the service."""
    with caplog.at_level(logging.DEBUG, logger="kavex.providers.stackauth"):
        await call(provider)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert any("not sent" in r.getMessage() for r in caplog.records)
