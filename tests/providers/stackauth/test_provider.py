"""The Stack Auth provider against the stand-in: tokens, sessions, MFA, users, roles and
organisations, each answered for the organisation the caller names."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

import kavex.providers.stackauth as package
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from kavex.core.gateway import IAMGateway
from kavex.core.types import (
    ExternalIdentity,
    MFAMethod,
    OrganizationCreateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.result import ErrorCode
from kavex.providers.stackauth.client import logger as client_logger
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.provider import StackAuthProvider
from kavex.providers.stackauth.provider import logger as provider_logger
from tests.support.asgi_server import unused_port_socket
from tests.support.log_lines import log_lines
from tests.support.stackauth_standin import Fault, StackAuthStandIn

ME = "/api/v1/users/me"


@pytest.fixture
def teams(standin: StackAuthStandIn) -> dict[str, str]:
    """Two teams: Mira administers Docs (her selected team) and is a member of Ops; Dov is a
    member of Docs only; Ned is in no team. Their ids and Mira's token."""
    standin.add_team("Docs", "t-docs")
    standin.add_team("Ops", "t-ops")
    standin.add_team("Far", "t-far")
    standin.add_user("mira@example.com", "Mira Quell", id="u-mira")
    standin.add_user("dov@example.com", "Dov Hale", id="u-dov")
    standin.add_user("ned@example.com", None, id="u-ned")
    standin.join("t-docs", "u-mira", "$admin", "docs:edit", select=True)
    standin.join("t-ops", "u-mira", "$member")
    standin.join("t-docs", "u-dov", "$member", select=True)
    standin.join("t-far", "u-dov", "$admin")
    return {
        "mira": standin.issue_token("u-mira"),
        "dov": standin.issue_token("u-dov"),
        "ned": standin.issue_token("u-ned"),
    }


def warnings_of(caplog: pytest.LogCaptureFixture) -> list[str]:
    return log_lines(caplog, provider_logger.name, logging.WARNING)


# -- construction and identity ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"project_id": "", "publishable_client_key": ""}, "Stack Auth project_id is required"),
        (
            {"project_id": "p", "publishable_client_key": ""},
            "Stack Auth publishable_client_key is required",
        ),
    ],
)
def test_construction_refuses_a_missing_project_or_key(values: dict, message: str) -> None:
    with pytest.raises(ConfigurationError, match=f"^{message}$"):
        StackAuthProvider(StackAuthConfig(**values))


async def test_identity_and_lifecycle(
    make_config: Callable[..., StackAuthConfig], standin: StackAuthStandIn
) -> None:
    config = make_config(project_id=" ")
    provider = StackAuthProvider(config)
    assert (provider.provider_type, provider.provider_id) == ("stackauth", "stackauth- ")
    config.project_id = "changed"
    assert provider.provider_id == "stackauth- " and provider.config is config
    await provider.close()
    await provider.close()
    # Another project's id: the service refuses the credentials, so the health check fails.
    assert await provider.health_check() is False
    config.project_id = standin.project_id
    assert await provider.health_check() is True
    await provider.close()


async def test_an_unreachable_service_is_unhealthy(
    make_config: Callable[..., StackAuthConfig],
) -> None:
    with unused_port_socket() as dead:
        provider = StackAuthProvider(
            make_config(base_url=f"http://127.0.0.1:{dead.getsockname()[1]}")
        )
        assert await provider.health_check() is False


def test_the_package_exports_and_loads_agents_on_demand() -> None:
    assert package.__all__[:4] == [
        "StackAuthProvider",
        "StackAuthConfig",
        "StackAuthAccessType",
        "StackAuthClient",
    ]
    assert len(package.__all__) == 12
    assert package.StackAuthAgentProvider.__name__ == "StackAuthAgentProvider"
    with pytest.raises(
        AttributeError, match="^module 'kavex.providers.stackauth' has no attribute 'Foo'$"
    ):
        package.Foo  # noqa: B018


# -- tokens and sessions ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "credentials",
    [
        PasswordCredentials(email="mira@example.com", password="pw"),
        TokenCredentials(access_token=""),
    ],
)
async def test_a_login_without_access_token_is_refused_before_any_request(
    provider: StackAuthProvider, standin: StackAuthStandIn, credentials: Any
) -> None:
    with pytest.raises(AuthenticationError, match="^access_token is required$"):
        await provider.authenticate(credentials, "t-docs")
    assert standin.requests == []


async def test_a_token_login_gives_the_stack_auth_identity(
    provider: StackAuthProvider, teams: dict[str, str]
) -> None:
    identity = await provider.authenticate(TokenCredentials(access_token=teams["mira"]), "t-docs")
    assert (identity.provider_type, identity.provider_id) == ("stackauth", provider.provider_id)
    assert (identity.external_id, identity.email) == ("u-mira", "mira@example.com")
    checked = await provider.validate_token(teams["mira"], "t-ops")
    assert checked is not None
    assert checked.model_dump(exclude={"authenticated_at"}) == identity.model_dump(
        exclude={"authenticated_at"}
    )


@pytest.mark.parametrize(
    "fault", [None, Fault(status=200, body={})], ids=["refused", "empty object"]
)
async def test_a_refused_token_fails_the_login_and_the_check(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    fault: Fault | None,
) -> None:
    if fault is not None:
        standin.fail("GET", ME, fault)
    token = teams["mira"] if fault else "not-a-token"
    with pytest.raises(AuthenticationError, match="^Invalid or expired token$"):
        await provider.authenticate(TokenCredentials(access_token=token), "t-docs")
    assert await provider.validate_token(token, "t-docs") is None
    assert await provider.validate_session(token, "t-docs") is None


@pytest.mark.parametrize(
    "fault",
    [None, Fault(status=413), Fault(status=414), Fault(status=431)],
    ids=["longer than any token", "413", "414", "431"],
)
async def test_a_token_too_large_for_the_service_is_refused_not_an_outage(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    caplog: pytest.LogCaptureFixture,
    fault: Fault | None,
) -> None:
    if fault is None:
        token = "uat_" + "A" * 1_000_000
    else:
        token = teams["mira"]
        standin.fail("GET", ME, fault)
    gateway = IAMGateway(auth_provider=provider, session_provider=provider, user_store=provider)
    refused = await gateway.validate_session(token, "t-docs")
    assert refused.error.code is ErrorCode.SESSION_NOT_FOUND
    with pytest.raises(AuthenticationError, match="^Invalid or expired token$"):
        await provider.authenticate(TokenCredentials(access_token=token), "t-docs")
    assert await provider.validate_token(token, "t-docs") is None
    # Unsent when too long; else one request each, and no check of Kavex's keys.
    assert [seen.raw_path for seen in standin.requests] == ([] if fault is None else [ME] * 3)
    assert log_lines(caplog, client_logger.name, logging.WARNING) == []
    assert log_lines(caplog, client_logger.name, logging.ERROR) == []
    assert await provider.health_check() is True


@pytest.mark.parametrize(
    ("user_id", "fault"),
    [
        (" ", "is blank"),
        ("u-mira\n", "holds a control or unprintable character"),
        ("u-\u202emira", "holds a control or unprintable character"),
        ("u" * 400, "is longer than 320 characters"),
    ],
    ids=["blank", "newline", "bidi override", "too long"],
)
async def test_a_user_id_that_names_no_user_is_a_malformed_answer(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    user_id: str,
    fault: str,
) -> None:
    record = {"id": user_id, "primary_email": "mira@example.com", "display_name": "Mira"}
    standin.fail("GET", ME, Fault(status=200, body=record))
    gateway = IAMGateway(auth_provider=provider, session_provider=provider, user_store=provider)
    with pytest.raises(ProviderUnavailableError, match=f'"id" {fault}'):
        await provider.validate_token(teams["mira"], "t-docs")
    assert (await gateway.validate_session(teams["mira"], "t-docs")).error.code is (
        ErrorCode.PROVIDER_UNAVAILABLE
    )


@pytest.mark.parametrize(
    ("path", "read"),
    [
        ("/api/v1/users/u-mira", lambda p: p.get_user_by_id("u-mira", "t-docs")),
        ("/api/v1/teams/t-docs", lambda p: p.get_organization("t-docs")),
    ],
    ids=["user", "team"],
)
async def test_a_record_of_another_id_is_no_answer_about_the_one_asked(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    path: str,
    read: Callable[[StackAuthProvider], Awaitable[Any]],
) -> None:
    # The service answering with dov's record (or another team's) for the id asked: not mira.
    other = {"id": "u-dov", "primary_email": "dov@example.com", "display_name": "Dov Hale"}
    if "teams" in path:
        other = {"id": "t-ops", "display_name": "Ops"}
    standin.fail("GET", path, Fault(status=200, body=other))
    with pytest.raises(ProviderUnavailableError, match='"id" is not the one asked for'):
        await read(provider)


# -- an unreachable service ---------------------------------------------------------------------

Road = Callable[[StackAuthProvider, str], Awaitable[Any]]
# Every road a guard takes, with Mira's token where it needs one.
ROADS: dict[str, Road] = {
    "authenticate": lambda p, token: p.authenticate(TokenCredentials(access_token=token), "t-docs"),
    "validate_token": lambda p, token: p.validate_token(token, "t-docs"),
    "validate_session": lambda p, token: p.validate_session(token, "t-docs"),
    "check_permission": lambda p, _: p.check_permission("u-mira", "docs:edit", "t-docs"),
    "get_user_permissions": lambda p, _: p.get_user_permissions("u-mira", "t-docs"),
    "get_user_roles": lambda p, _: p.get_user_roles("u-mira", "t-docs"),
    "get_user_by_id": lambda p, _: p.get_user_by_id("u-mira", "t-docs"),
    "assign_role": lambda p, _: p.assign_role("u-dov", "admin", "t-docs", caller_id="u-mira"),
}


@pytest.mark.parametrize("road", list(ROADS.values()), ids=list(ROADS))
async def test_a_service_that_does_not_answer_is_an_outage_on_every_road(
    make_config: Callable[..., StackAuthConfig], teams: dict[str, str], road: Road
) -> None:
    with unused_port_socket() as dead:
        provider = StackAuthProvider(
            make_config(base_url=f"http://127.0.0.1:{dead.getsockname()[1]}")
        )
        with pytest.raises(ProviderUnavailableError) as raised:
            await road(provider, teams["mira"])
        await provider.close()
    assert raised.value.provider == "stackauth"


# Kavex's own credentials set wrong, and the roads each one refuses.
WRONG_CREDENTIALS = {
    "another project": ({"project_id": "proj-other"}, list(ROADS)),
    "publishable key": (
        {"publishable_client_key": "pck_wrong"},
        ["authenticate", "validate_token", "validate_session"],
    ),
    "server key": (
        {"secret_server_key": "ssk_wrong"},
        ["check_permission", "get_user_permissions", "get_user_roles", "get_user_by_id"],
    ),
}


@pytest.mark.parametrize("wrong", WRONG_CREDENTIALS)
async def test_a_refusal_of_kavex_s_own_credentials_is_an_outage_not_a_refused_user(
    make_config: Callable[..., StackAuthConfig],
    teams: dict[str, str],
    caplog: pytest.LogCaptureFixture,
    wrong: str,
) -> None:
    settings, roads = WRONG_CREDENTIALS[wrong]
    provider = StackAuthProvider(make_config(**settings))
    for road in roads:
        with pytest.raises(ProviderUnavailableError, match="refused Kavex's own credentials"):
            await ROADS[road](provider, teams["mira"])
    gateway = IAMGateway(auth_provider=provider, session_provider=provider, user_store=provider)
    refused = await gateway.validate_session(teams["mira"], "t-docs")
    if "validate_session" in roads:
        assert refused.error.code is ErrorCode.PROVIDER_UNAVAILABLE
    assert set((await gateway.health_check()).value.values()) == {False}
    # The refused credential named once, at ERROR, with what to check.
    errors = log_lines(caplog, client_logger.name, logging.ERROR)
    assert errors and all(line.startswith("Stack Auth refused Kavex's ") for line in errors)
    assert len(errors) == len(set(errors))
    await provider.close()


async def test_a_bad_token_is_still_the_user_s_refusal(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    # Refused with the token, the credentials alone are accepted: the token is what is bad.
    assert await provider.validate_session("uat_not-issued", "t-docs") is None
    with pytest.raises(AuthenticationError):
        await provider.authenticate(TokenCredentials(access_token="uat_not-issued"), "t-docs")
    # The credentials' acceptance, seen once, stands for the refusal that follows.
    assert [seen.raw_path for seen in standin.requests] == [ME, "/api/v1", ME]


@pytest.mark.parametrize(
    ("road", "method", "path", "fault"),
    [
        ("validate_session", "GET", ME, Fault(delay=30)),
        ("validate_session", "GET", ME, Fault(drop=True)),
        ("validate_session", "GET", ME, Fault(status=500)),
        ("validate_session", "GET", ME, Fault(status=429)),
        ("validate_session", "GET", "/api/v1/teams", Fault(status=503)),
        ("validate_session", "GET", "/api/v1/team-permissions", Fault(status=502)),
        ("authenticate", "GET", "/api/v1/teams", Fault(status=500)),
        ("check_permission", "GET", "/api/v1/teams", Fault(status=500)),
        ("check_permission", "GET", "/api/v1/team-permissions", Fault(delay=30)),
        ("assign_role", "POST", "/api/v1/team-member-permissions", Fault(status=503)),
    ],
    ids=[
        "session: user time-out",
        "session: user dropped",
        "session: user 500",
        "session: user 429",
        "session: teams 503",
        "session: rights 502",
        "login: teams 500",
        "permission: teams 500",
        "permission: rights time-out",
        "role grant: 503",
    ],
)
async def test_an_outage_at_any_step_of_a_road_is_no_refusal(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    road: str,
    method: str,
    path: str,
    fault: Fault,
) -> None:
    standin.fail(method, path, fault)
    with pytest.raises(ProviderUnavailableError) as raised:
        await ROADS[road](provider, teams["mira"])
    assert raised.value.provider == "stackauth"
    # Once the service answers again, so does the road: nothing of the outage was kept.
    standin.faults.clear()
    assert await ROADS[road](provider, teams["mira"]) not in (None, False)


USER = "/api/v1/users/u-mira"


@pytest.mark.parametrize(
    ("road", "path", "body", "request_line"),
    [
        ("validate_session", ME, {"id": 5}, f"GET {ME}"),
        ("validate_token", ME, {"id": "u-mira", "primary_email": ["m"]}, f"GET {ME}"),
        ("get_user_by_id", USER, {"id": "u-mira", "display_name": 5}, "GET /api/v1/users/{}"),
        (
            "check_permission",
            USER,
            {"id": "u-mira", "signed_up_at_millis": "x"},
            "GET /api/v1/users/{}",
        ),
        ("organization", "/api/v1/teams/t-docs", {"id": 5}, "GET /api/v1/teams/{}"),
        ("users", "/api/v1/users", {"items": [{"id": 5}]}, "GET /api/v1/users"),
        ("members", "/api/v1/users", {"items": [{"id": None}]}, "GET /api/v1/users"),
    ],
)
async def test_a_record_whose_members_do_not_fit_is_a_malformed_answer(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    road: str,
    path: str,
    body: Any,
    request_line: str,
) -> None:
    """An answer of the right JSON kind that no record can be read from is no answer about the
    user: an outage naming the request, as a body that is no JSON is."""
    roads: dict[str, Road] = {
        **ROADS,
        "organization": lambda p, _: p.get_organization("t-docs"),
        "users": lambda p, _: p.list_users("t-docs"),
        "members": lambda p, _: p.get_organization_members("t-docs"),
    }
    standin.fail("GET", path, Fault(status=200, body=body))
    with pytest.raises(ProviderUnavailableError) as raised:
        await roads[road](provider, teams["mira"])
    assert raised.value.provider == "stackauth"
    assert raised.value.message.startswith(
        f"Stack Auth gave a malformed answer: {request_line} answered 200, "
    )


@pytest.mark.parametrize(
    ("user", "organization", "permissions", "roles"),
    [
        ("mira", "t-docs", ["$admin", "docs:edit"], ["admin", "docs:edit"]),
        ("mira", "t-ops", ["$member"], ["member"]),
        ("dov", "t-docs", ["$member"], ["member"]),
        ("dov", "t-far", ["$admin"], ["admin"]),
    ],
)
async def test_a_session_is_answered_for_the_organisation_named(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    user: str,
    organization: str,
    permissions: list[str],
    roles: list[str],
) -> None:
    found = await provider.validate_session(teams[user], organization)
    assert found is not None
    assert (found.organization_id, found.permissions, found.roles) == (
        organization,
        permissions,
        roles,
    )
    assert [seen.raw_path for seen in standin.requests] == [
        ME,
        "/api/v1/teams",
        "/api/v1/team-permissions",
    ]


@pytest.mark.parametrize(
    ("user", "organization"),
    [
        ("mira", "t-far"),
        ("dov", "t-ops"),
        ("ned", "t-docs"),
        ("ned", "default"),
        ("mira", "default"),
        ("mira", ""),
    ],
)
async def test_a_user_is_refused_in_an_organisation_it_is_not_in(
    provider: StackAuthProvider, teams: dict[str, str], user: str, organization: str
) -> None:
    assert await provider.validate_session(teams[user], organization) is None


async def test_a_refused_permission_listing_leaves_a_member_without_permissions(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    standin.fail("GET", "/api/v1/team-permissions", Fault(status=403))
    for team in ("t-docs", "t-ops"):
        found = await provider.validate_session(teams["mira"], team)
        assert found is not None and found.organization_id == team
        assert (found.permissions, found.roles) == ([], [])
    assert await provider.validate_session(teams["mira"], "t-far") is None


async def test_a_refused_team_listing_makes_no_member(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    # Refused with her token while the credentials alone are accepted: her refusal.
    standin.fail("GET", "/api/v1/teams", Fault(status=403))
    assert await provider.validate_session(teams["mira"], "t-docs") is None
    assert await provider.validate_token(teams["mira"], "t-docs") is None
    # Refused with the server's credentials alone: Kavex's refusal, an outage.
    with pytest.raises(ProviderUnavailableError, match="check project_id and secret_server_key"):
        await provider.get_user_by_id("u-mira", "t-docs")


async def test_a_session_cannot_be_made_or_ended_here(
    provider: StackAuthProvider, caplog: pytest.LogCaptureFixture, teams: dict[str, str]
) -> None:
    user = await provider.validate_session(teams["mira"], "t-docs")
    assert user is not None
    token = await provider.create_session(user, "t-docs", dpop_thumbprint="jkt")
    assert (token.access_token, token.token_type, token.expires_at) == ("", "bearer", None)
    assert warnings_of(caplog) == [
        "dpop_thumbprint ignored: Stack Auth issues and binds tokens client-side, not here.",
        "create_session called on StackAuthProvider - Stack Auth sessions are created via the client-side SDK",
    ]
    caplog.clear()
    assert await provider.revoke_token(teams["mira"], "t-docs") is False
    assert await provider.refresh_session("r", "t-docs") is None
    assert await provider.revoke_session(teams["mira"], "t-docs") is False
    assert await provider.revoke_all_sessions("u-mira", "t-docs") == 0
    first = await provider.get_active_sessions("u-mira", "t-docs")
    second = await provider.get_active_sessions("u-mira", "t-docs")
    assert first == second == [] and first is not second
    assert warnings_of(caplog) == [
        "revoke_token called on StackAuthProvider - Stack Auth does not support server-side token revocation",
        "refresh_session called on StackAuthProvider - Stack Auth token refresh is handled by the client-side SDK",
        "revoke_session called on StackAuthProvider - Stack Auth does not support server-side session revocation",
        "revoke_all_sessions called on StackAuthProvider - Stack Auth does not support server-side session revocation",
    ]
    assert all(record.args == () for record in caplog.records)
    assert await provider.validate_session(teams["mira"], "t-docs") is not None


# -- MFA ----------------------------------------------------------------------------------------


async def test_mfa_is_left_to_stack_auth_and_nothing_passes_for_success(
    provider: StackAuthProvider, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    assert await provider.is_mfa_required("u", "o") is False
    assert await provider.is_mfa_enabled("u", "o") is False
    assert await provider.get_mfa_enrollments("u", "o") == []
    assert await provider.generate_backup_codes("u", "o", count=5) == []
    for verify in (
        provider.verify_mfa_enrollment("e", "123456"),
        provider.verify_mfa_challenge("c", "123456"),
        provider.verify_backup_code("u", "code", "o"),
        provider.remove_mfa_enrollment("never-existed"),
    ):
        assert await verify is False
    assert len(warnings_of(caplog)) == 4
    assert not any("123456" in line for line in warnings_of(caplog))
    with pytest.raises(NotSupportedError, match="enroll_mfa"):
        await provider.enroll_mfa("u", MFAMethod.TOTP, "o")
    with pytest.raises(NotSupportedError, match="create_mfa_challenge"):
        await provider.create_mfa_challenge("u", "o")
    assert standin.requests == []


# -- users --------------------------------------------------------------------------------------


async def test_users_are_read_by_id_and_by_exact_e_mail(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    standin.add_user("amira@example.com", id="u-amira")  # contains mira@example.com
    user = await provider.get_user_by_id("u-mira", "t-docs")
    assert user is not None and user.metadata["provider_id"] == provider.provider_id
    assert await provider.get_user_by_id("nobody", "t-docs") is None
    found = await provider.get_user_by_email("mira@example.com", "t-docs")
    assert found is not None and found.id == "u-mira"
    assert await provider.get_user_by_email("ira@example.com", "t-docs") is None
    standin.requests.clear()
    assert await provider.get_user_by_email("", "t-docs") is None
    assert standin.requests == []


async def test_an_external_identity_is_found_only_when_it_is_stack_auth_s(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    def identity(provider_type: str, external_id: str) -> ExternalIdentity:
        return ExternalIdentity(
            provider_type=provider_type, provider_id="p", external_id=external_id
        )

    docs = "t-docs"
    assert (
        await provider.get_user_by_external_identity(identity("keycloak", "u-mira"), docs) is None
    )
    assert standin.requests == []
    assert (
        await provider.get_user_by_external_identity(identity("stackauth", "nobody"), docs) is None
    )
    found = await provider.get_user_by_external_identity(identity("stackauth", "u-mira"), docs)
    assert found is not None and found.id == "u-mira"


async def test_a_user_is_created_from_the_fields_stack_auth_keeps(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    created = await provider.create_user(
        UserCreateInput(
            email="new@example.com",
            username="newbie",
            display_name="",
            first_name="New",
            roles=["admin"],
            organization_id="t-docs",
            metadata={"x": 1},
        ),
        "t-docs",
    )
    assert created.email == "new@example.com" and created.display_name == ""
    assert created.organization_id == "t-docs" and created.id in standin.members["t-docs"]
    [post] = standin.seen("POST", "/api/v1/users")
    assert list(post.json.items()) == [
        ("primaryEmail", "new@example.com"),
        ("displayName", ""),
        ("primaryEmailVerified", False),
    ]
    await provider.create_user(UserCreateInput(display_name="No Mail"), "t-docs")
    assert list(standin.seen("POST", "/api/v1/users")[-1].json.items()) == [
        ("displayName", "No Mail"),
        ("primaryEmailVerified", False),
    ]


async def test_creation_refusals(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    with pytest.raises(
        UserAlreadyExistsError, match="^User with email mira@example.com already exists$"
    ):
        await provider.create_user(UserCreateInput(email="mira@example.com"), "t-docs")
    assert standin.seen("POST") == []
    standin.fail("POST", "/api/v1/users", Fault(status=400))
    with pytest.raises(UserAlreadyExistsError, match="^Failed to create user$"):
        await provider.create_user(UserCreateInput(email="free@example.com"), "t-docs")


async def test_a_user_is_updated_with_the_fields_set(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    updated = await provider.update_user("u-mira", UserUpdateInput(is_verified=False), "t-docs")
    assert updated.id == "u-mira"
    await provider.update_user("u-mira", UserUpdateInput(), "t-docs")
    assert [seen.json for seen in standin.seen("PATCH")] == [{"primaryEmailVerified": False}, {}]
    with pytest.raises(UserNotFoundError, match="^User nobody not found$") as caught:
        await provider.update_user("nobody", UserUpdateInput(display_name="X"), "t-docs")
    assert caught.value.details["user_id"] == "nobody"
    assert await provider.delete_user("u-dov", "t-docs") is True
    assert await provider.delete_user("u-dov", "t-docs") is False
    # Outside the team named, a user is not found there, as an unknown one is.
    assert await provider.delete_user("u-ned", "t-docs") is False
    assert "u-ned" in standin.users


async def test_listing_and_search_stay_within_the_team_named(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    assert [user.id for user in await provider.list_users("t-docs")] == ["u-mira", "u-dov"]
    assert [user.id for user in await provider.list_users("t-docs", offset=1)] == ["u-dov"]
    assert await provider.list_users("t-docs", offset=100) == []
    assert [user.id for user in await provider.search_users("MIRA", "t-docs")] == ["u-mira"]
    assert [user.id for user in await provider.search_users("hale", "t-docs")] == ["u-dov"]
    assert [user.id for user in await provider.search_users("", "t-docs", limit=1)] == ["u-mira"]
    standin.requests.clear()
    assert await provider.list_users("", limit=10) == []
    assert standin.requests == []


async def test_identity_links_and_passwords_are_not_kept_here(
    provider: StackAuthProvider, standin: StackAuthStandIn, caplog: pytest.LogCaptureFixture
) -> None:
    identity = ExternalIdentity(provider_type="stackauth", provider_id="p", external_id="u")
    assert await provider.link_external_identity("u", identity, "o") is False
    assert await provider.unlink_external_identity("u", "stackauth", "p", "o") is False
    assert await provider.set_user_password("u", "hunter2-secret", "o") is False
    assert await provider.verify_user_password("u", "hunter2-secret", "o") is False
    assert standin.requests == []
    assert len(warnings_of(caplog)) == 4
    assert not any("hunter2" in line for line in warnings_of(caplog))


# -- roles and permissions ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("user_id", "organization", "roles", "permissions"),
    [
        ("u-mira", "t-docs", ["admin", "docs:edit"], ["$admin", "docs:edit"]),
        ("u-mira", "t-ops", ["member"], ["$member"]),
        ("u-mira", "t-far", [], []),
        ("u-dov", "t-far", ["admin"], ["$admin"]),
        ("nobody", "t-docs", [], []),
        ("u-mira", "", [], []),
    ],
)
async def test_roles_and_permissions_are_those_held_in_the_team_named(
    provider: StackAuthProvider,
    teams: dict[str, str],
    user_id: str,
    organization: str,
    roles: list[str],
    permissions: list[str],
) -> None:
    assert await provider.get_user_roles(user_id, organization) == roles
    assert await provider.get_user_permissions(user_id, organization) == permissions


@pytest.mark.parametrize(
    ("user_id", "permission", "organization", "granted"),
    [
        ("u-mira", "$admin", "t-docs", True),
        ("u-mira", "admin", "t-docs", True),
        ("u-mira", "$$admin", "t-docs", True),
        ("u-mira", "docs:edit", "t-docs", True),
        ("u-mira", "admin", "t-ops", False),
        ("u-mira", "member", "t-ops", True),
        ("u-dov", "admin", "t-docs", False),
        ("u-dov", "admin", "t-far", True),
        ("nobody", "admin", "t-docs", False),
    ],
)
async def test_permission_checks_in_the_team_named(
    provider: StackAuthProvider,
    teams: dict[str, str],
    user_id: str,
    permission: str,
    organization: str,
    granted: bool,
) -> None:
    assert await provider.check_permission(user_id, permission, organization) is granted


@pytest.mark.parametrize(
    ("role", "sent"), [("editor", "$editor"), ("$admin", "$admin"), ("$$x", "$$x")]
)
async def test_a_team_administrator_grants_and_withdraws_roles(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    role: str,
    sent: str,
) -> None:
    assert await provider.assign_role("u-dov", role, "t-docs", caller_id="u-mira") is True
    assert sent in standin.grants[("t-docs", "u-dov")]
    assert await provider.remove_role("u-dov", role, "t-docs", caller_id="u-mira") is True
    assert sent not in standin.grants[("t-docs", "u-dov")]


@pytest.mark.parametrize(
    ("caller", "organization"),
    [
        ("u-dov", "t-docs"),  # a member only
        ("u-mira", "t-ops"),  # administers her selected team, not this one
        ("u-mira", "t-far"),  # not in the team at all
        ("u-dov", "t-docs-not"),
    ],
)
@pytest.mark.parametrize("operation", ["assign", "remove"])
async def test_only_an_administrator_of_the_team_named_changes_roles(
    provider: StackAuthProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    caller: str,
    organization: str,
    operation: str,
) -> None:
    change = provider.assign_role if operation == "assign" else provider.remove_role
    with pytest.raises(PermissionDeniedError) as caught:
        await change("u-ned", "admin", organization, caller_id=caller)
    assert caught.value.details == {
        "caller_id": caller,
        "target_user_id": "u-ned",
        "organization_id": organization,
        "permission": f"roles:{operation}",
    }
    assert standin.seen(raw_path="/api/v1/team-member-permissions") == []


async def test_an_unknown_caller_is_refused_before_any_change(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    with pytest.raises(UserNotFoundError, match="^Caller user not found: ghost$"):
        await provider.assign_role("u-dov", "admin", "t-docs", caller_id="ghost")
    assert standin.seen(raw_path="/api/v1/team-member-permissions") == []


async def test_a_grant_the_service_refuses_is_false(
    provider: StackAuthProvider, teams: dict[str, str]
) -> None:
    assert await provider.assign_role("u-ned", "admin", "t-docs", caller_id="u-mira") is False


# -- organisations ------------------------------------------------------------------------------


async def test_organisations_are_the_project_s_teams(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    docs = await provider.get_organization("t-docs")
    assert docs is not None and (docs.id, docs.name, docs.slug) == ("t-docs", "Docs", "t-docs")
    assert await provider.get_organization_by_slug("t-docs") == docs
    assert await provider.get_organization("t-none") is None
    listed = await provider.list_organizations()
    assert [org.id for org in listed] == ["t-docs", "t-ops", "t-far"]
    assert [org.id for org in await provider.list_organizations(offset=1, limit=1)] == ["t-ops"]
    assert await provider.list_organizations(offset=5, limit=1) == []
    members = await provider.get_organization_members("t-docs")
    assert [member.id for member in members] == ["u-mira", "u-dov"]
    members = await provider.get_organization_members("t-docs", offset=1, limit=1)
    assert [member.id for member in members] == ["u-dov"]
    ops = await provider.get_organization("t-ops")
    assert await provider.get_user_organizations("u-mira") == [docs, ops]
    assert await provider.get_user_organizations("u-ned") == []
    assert await provider.get_user_organizations("nobody") == []


async def test_organisation_changes_are_not_reported_as_done(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    with pytest.raises(NotSupportedError, match="create_organization"):
        await provider.create_organization(OrganizationCreateInput(name="New"))
    with pytest.raises(NotSupportedError, match="update_organization"):
        await provider.update_organization("t-docs", {"name": "Renamed"})
    assert await provider.delete_organization("t-docs") is False
    assert await provider.add_user_to_organization("u-ned", "t-docs", "member") is False
    assert await provider.remove_user_from_organization("u-dov", "t-docs") is False
    assert await provider.set_user_organization_role("u-dov", "t-docs", "admin") is False
    assert standin.requests == []
    assert standin.teams["t-docs"]["display_name"] == "Docs"


def test_importing_the_package_leaves_the_agent_modules_unloaded() -> None:
    import subprocess
    import sys

    probe = (
        "import sys, kavex.providers.stackauth; "
        "assert not any(m.startswith('kavex.providers.stackauth.agent') for m in sys.modules); "
        "assert 'sqlalchemy' not in sys.modules"
    )
    subprocess.run([sys.executable, "-c", probe], check=True)


async def test_a_user_the_team_refuses_is_not_created(
    provider: StackAuthProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    with pytest.raises(OrganizationNotFoundError, match="^Team 't-none' not found"):
        await provider.create_user(UserCreateInput(email="lost@example.com"), "t-none")
    assert standin.seen("POST", "/api/v1/users") == []
    coming = f"user-{next(standin._ids) + 1}"  # the id the stand-in gives the next user
    standin.fail("POST", f"/api/v1/team-memberships/t-docs/{coming}", Fault(status=400))
    with pytest.raises(ProviderError, match="^Stack Auth refused to make the new user a member"):
        await provider.create_user(UserCreateInput(email="lost@example.com"), "t-docs")
    assert coming not in standin.users
    assert [seen.raw_path for seen in standin.seen("DELETE")] == [f"/api/v1/users/{coming}"]
