"""The documented Stack Auth gateway, built from its settings alone, answering a session check on
the stand-in and registering an agent in PostgreSQL. The Keycloak example runs with the Keycloak
tests, on the run's one real server (tests/providers/keycloak/test_readme_example.py)."""

from __future__ import annotations

import pytest

from examples import stackauth_gateway
from kavex.core.types.agent import AgentRegistration, AgentType
from tests.conftest import TestDatabase
from tests.examples.conftest import SECRET_KEY
from tests.support.native_migrations import runner_for
from tests.support.stackauth_standin import StackAuthStandIn


async def test_the_stackauth_gateway(
    stackauth_standin: tuple[StackAuthStandIn, str],
    native_database: TestDatabase,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    standin, base_url = stackauth_standin
    for name, value in {
        "STACK_AUTH_URL": base_url,
        "STACK_AUTH_PROJECT_ID": standin.project_id,
        "STACK_AUTH_PUBLISHABLE_CLIENT_KEY": standin.publishable_client_key,
        "STACK_AUTH_SECRET_SERVER_KEY": standin.secret_server_key,
        "KAVEX_DATABASE_URL": native_database.async_url,
        "KAVEX_SECRET_KEY": SECRET_KEY,
    }.items():
        monkeypatch.setenv(name, value)
    with runner_for(native_database.async_url) as runner:  # what kavex db upgrade does
        runner.run_migrations()  # type: ignore[attr-defined]
    team = standin.add_team("Docs")
    user = standin.add_user("mira@example.com")
    standin.join(team["id"], user["id"], "$member", select=True)
    gateway = stackauth_gateway.build_gateway()
    try:
        session = await gateway.validate_session(standin.issue_token(user["id"]), team["id"])
        assert session.is_ok, session.error
        assert (session.value.email, session.value.organization_id) == (
            user["primary_email"],
            team["id"],
        )
        agent = await gateway.register_agent(
            AgentRegistration(
                name="summariser",
                agent_type=AgentType.WORKER,
                owner_user_id=session.value.id,
                operator_org_id=team["id"],
                allowed_scopes=["docs:read"],
            )
        )
        assert agent.is_ok, agent.error
    finally:
        await gateway.close()
