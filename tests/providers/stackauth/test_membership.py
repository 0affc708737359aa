"""Team membership on every Stack Auth road of the gateway: a login, a session, a token check and
a user look-up answer only for a team the user is a member of."""

from __future__ import annotations

from collections.abc import AsyncIterator, Callable

import pytest

from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types import TokenCredentials
from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.provider import StackAuthProvider
from tests.support.stackauth_standin import StackAuthStandIn


@pytest.fixture
def people(standin: StackAuthStandIn) -> dict[str, str]:
    """Ana is in team A (selected) holding "$admin"; Bo has selected team B without being in
    its member list; Cy is in no team; Di is in team C holding nothing there, and has selected
    team A, which she is not in. Their tokens."""
    for team in ("t-a", "t-b", "t-c"):
        standin.add_team(team.upper(), team)
    standin.add_user("ana@example.com", "Ana", id="u-ana", primary_email_verified=True)
    standin.add_user("bo@example.com", "Bo", id="u-bo", selected_team_id="t-b")
    standin.add_user("cy@example.com", "Cy", id="u-cy")
    standin.add_user("di@example.com", "Di", id="u-di", selected_team_id="t-a")
    standin.join("t-a", "u-ana", "$admin", select=True)
    standin.join("t-b", "u-ana", "$member")
    standin.members["t-b"].remove("u-ana")  # left team B; a stale grant stays behind
    standin.join("t-c", "u-di")
    return {name: standin.issue_token(f"u-{name}") for name in ("ana", "bo", "cy", "di")}


@pytest.fixture
async def gateway(
    make_config: Callable[..., StackAuthConfig],
) -> AsyncIterator[tuple[IAMGateway, list[AuditEvent]]]:
    provider = StackAuthProvider(make_config())
    events: list[AuditEvent] = []
    made = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        audit_config=AuditConfig(callback=events.append),
    )
    yield made, events
    await made.close()


@pytest.mark.parametrize(
    ("name", "organization", "member"),
    [
        ("ana", "t-a", True),
        ("ana", "t-b", False),  # a stranger to team B, holding a stale grant there
        ("bo", "t-b", False),  # team B is only his selected team
        ("cy", "default", False),  # in no team: no organisation is made up for him
        ("cy", "", False),
        ("di", "t-c", True),  # a member holding no permission, not her selected team
        ("di", "t-a", False),  # her selected team, which she is not in
    ],
)
async def test_every_road_answers_only_for_a_team_the_user_is_in(
    gateway: tuple[IAMGateway, list[AuditEvent]],
    people: dict[str, str],
    name: str,
    organization: str,
    member: bool,
) -> None:
    iam, events = gateway
    token, user_id, email = people[name], f"u-{name}", f"{name}@example.com"
    login = await iam.authenticate(TokenCredentials(access_token=token), organization)
    session = await iam.validate_session(token, organization)
    hybrid = await iam.validate_session_hybrid(token, organization)
    by_id = await iam.get_user(user_id, organization)
    by_email = await iam.get_user_by_email(email, organization)
    answers = {
        "authenticate": login.is_ok,
        "validate_session": session.is_ok,
        "validate_session_hybrid": hybrid.is_ok,
        "get_user": by_id.is_ok,
        "get_user_by_email": by_email.is_ok,
    }
    assert answers == dict.fromkeys(answers, member)
    logins = [event for event in events if event.event_type == AuditEventType.LOGIN_SUCCESS]
    assert len(logins) == int(member)
    if not member:
        assert "not a member of the organisation" in login.error.message
        return
    assert login.user is not None
    for user in (login.user, session.value, hybrid.value, by_id.value, by_email.value):
        assert (user.id, user.organization_id) == (user_id, organization)
    assert session.value.roles == (["admin"] if name == "ana" else [])


async def test_a_user_s_organisations_are_the_teams_it_is_in(
    gateway: tuple[IAMGateway, list[AuditEvent]], people: dict[str, str]
) -> None:
    iam, _ = gateway
    provider = iam.user_store
    assert provider is not None
    assert [org.id for org in await provider.get_user_organizations("u-ana")] == ["t-a"]
    assert await provider.get_user_organizations("u-bo") == []
    assert await provider.get_user_organizations("u-cy") == []
    assert [org.id for org in await provider.get_user_organizations("u-di")] == ["t-c"]
