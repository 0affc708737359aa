"""The Stack Auth agent provider: its checks, its PostgreSQL agent store, mirror rows made at
registration, and delegation from Stack Auth user tokens bounded by the user's own permissions."""

from __future__ import annotations

import itertools
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import psycopg2
import pytest
from sqlalchemy import text

from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.core.types import AgentRegistration, AgentType, DelegationScope, TaskContext
from kavex.core.types.result import ErrorCode
from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider
from kavex.providers.stackauth.config import StackAuthConfig
from tests.conftest import TestDatabase
from tests.providers.stackauth.conftest import AGENT_SECRET_KEY
from tests.support import pgbouncer
from tests.support.asgi_server import unused_port_socket
from tests.support.stackauth_standin import Fault, StackAuthStandIn

MakeAgentProvider = Callable[..., StackAuthAgentProvider]
TASK = TaskContext(id="task-1", purpose="summarise the docs")


@pytest.fixture
def teams(standin: StackAuthStandIn) -> dict[str, str]:
    """Mira administers Docs and may edit there; Dov is a plain member of Docs; Ops exists
    without either of them. Their access tokens."""
    standin.add_team("Docs", "t-docs")
    standin.add_team("Ops", "t-ops")
    standin.add_user("mira@example.com", "Mira Quell", id="u-mira")
    standin.add_user("dov@example.com", "Dov Hale", id="u-dov")
    standin.add_user("ops@example.com", id="u-ops")
    standin.join("t-docs", "u-mira", "$admin", "docs:edit", "docs:read", select=True)
    standin.join("t-docs", "u-dov", "$member", "docs:read", select=True)
    standin.join("t-ops", "u-ops", "$admin", select=True)
    # Gil has left Docs, which he still has selected; a stale grant stays behind.
    standin.add_user("gil@example.com", id="u-gil")
    standin.join("t-docs", "u-gil", "$admin", "docs:read", select=True)
    standin.members["t-docs"].remove("u-gil")
    return {
        "mira": standin.issue_token("u-mira"),
        "dov": standin.issue_token("u-dov"),
        "gil": standin.issue_token("u-gil"),
    }


_serial = itertools.count(1)


def registration(name: str, owner: str = "u-mira", org: str = "t-docs") -> AgentRegistration:
    """A registration whose name no other test of the module's database uses."""
    return AgentRegistration(
        name=f"{name} {next(_serial)}",
        agent_type=AgentType.AUTONOMOUS,
        owner_user_id=owner,
        operator_org_id=org,
        allowed_scopes=["docs:*"],
    )


def scope(*scopes: str, seconds: int = 3600) -> DelegationScope:
    return DelegationScope(scopes=list(scopes), expires_in_seconds=seconds)


# -- construction -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"database_url": None, "secret_key": None}, "requires config.database_url \u2014"),
        ({"secret_key": ""}, "requires config.secret_key \u2014"),
        ({"secret_key": "k" * 31}, "secret_key must be at least 32 characters"),
        ({"project_id": ""}, "^Stack Auth project_id is required$"),
    ],
)
def test_construction_checks_in_order(
    make_config: Callable[..., StackAuthConfig], values: dict[str, Any], message: str
) -> None:
    config = make_config(database_url="postgresql+asyncpg://u@127.0.0.1/db", secret_key="k" * 32)
    for name, value in values.items():
        setattr(config, name, value)
    with pytest.raises(ConfigurationError, match=message):
        StackAuthAgentProvider(config)


@pytest.mark.parametrize("key", ["k" * 32, "\u00e9" * 32])
def test_a_key_of_32_characters_is_enough(
    make_config: Callable[..., StackAuthConfig], key: str
) -> None:
    config = make_config(database_url="postgresql+asyncpg://u@127.0.0.1/db", secret_key=key)
    provider = StackAuthAgentProvider(config)
    assert provider.config is config and provider.provider_type == "stackauth"
    db = provider.db_config
    assert (db.database_url, db.secret_key, db.auto_create_tables) == (
        config.database_url,
        key,
        False,
    )
    assert not any(
        (
            db.enable_auth_hosting,
            db.enable_api_key_provider,
            db.enable_third_party_provider,
            db.enable_partner_registry,
            db.enable_audit_log,
            db.auto_create_default_org,
            db.auto_seed_standard_roles,
        )
    )
    empty = StackAuthAgentProvider._build_db_config(
        StackAuthConfig(project_id="p", publishable_client_key="k")
    )
    assert (empty.database_url, empty.secret_key) == ("", "")


async def test_without_auto_create_tables_start_up_leaves_the_database_alone(
    make_agent_provider: MakeAgentProvider,
) -> None:
    with unused_port_socket() as dead:
        port = dead.getsockname()[1]
        provider = make_agent_provider(
            database_url=f"postgresql+asyncpg://u:p@127.0.0.1:{port}/none", auto_create_tables=False
        )
        await provider.initialize()


# -- health and release -------------------------------------------------------------------------


async def test_health_needs_both_back_ends_and_asks_both(
    make_agent_provider: MakeAgentProvider, monkeypatch: pytest.MonkeyPatch
) -> None:
    provider = make_agent_provider()
    assert await provider.health_check() is True
    asked: list[str] = []

    async def down(name: str) -> bool:
        asked.append(name)
        return False

    async def store_down() -> bool:
        return await down("store")

    async def service_down() -> bool:
        return await down("service")

    with monkeypatch.context() as patch:
        patch.setattr(provider._client, "health_check", service_down)
        assert await provider.health_check() is False
    with monkeypatch.context() as patch:
        patch.setattr(provider._db, "health_check", store_down)
        assert await provider.health_check() is False
    assert asked == ["service", "store"]


async def test_close_releases_the_engine_even_when_the_client_fails_to_close(
    make_agent_provider: MakeAgentProvider, monkeypatch: pytest.MonkeyPatch
) -> None:
    provider = make_agent_provider()
    order: list[str] = []

    async def failing_close() -> None:
        order.append("client")
        raise RuntimeError("client close failed")

    original = provider._db.close

    async def store_close() -> None:
        order.append("store")
        await original()

    with monkeypatch.context() as patch:
        patch.setattr(provider._client, "close", failing_close)
        patch.setattr(provider._db, "close", store_close)
        with pytest.raises(RuntimeError, match="client close failed"):
            await provider.close()
    assert order == ["client", "store"]


# -- registration -------------------------------------------------------------------------------


async def test_registration_mirrors_the_owner_and_the_organisation(
    make_agent_provider: MakeAgentProvider, teams: dict[str, str]
) -> None:
    provider = make_agent_provider()
    first = await provider.register_agent(registration("Summariser"))
    second = await provider.register_agent(registration("Indexer"))
    assert first.is_ok and second.is_ok, (first, second)
    assert first.value.id == f"agent:t-docs:{first.value.name.lower().replace(' ', '-')}"
    async with provider.engine.connect() as conn:
        users = (await conn.execute(text("SELECT id FROM kavex.users WHERE id = 'u-mira'"))).all()
        orgs = (
            await conn.execute(text("SELECT id, name FROM kavex.organizations WHERE id = 't-docs'"))
        ).all()
    assert users == [("u-mira",)] and orgs == [("t-docs", "Docs")]
    listed = [agent.id for agent in await provider.list_agents(organization_id="t-docs")]
    assert listed[-2:] == [first.value.id, second.value.id]


@pytest.mark.parametrize(
    ("owner", "org"),
    [("u-mira", "t-ops"), ("ghost", "t-docs"), ("u-mira", "t-none"), ("u-gil", "t-docs")],
    ids=["owner outside the team", "unknown owner", "unknown team", "owner who left the team"],
)
async def test_registration_needs_an_owner_who_is_in_the_team(
    make_agent_provider: MakeAgentProvider, teams: dict[str, str], owner: str, org: str
) -> None:
    provider = make_agent_provider()
    result = await provider.register_agent(registration("Stray", owner, org))
    assert result.is_err and result.error.code == ErrorCode.VALIDATION_ERROR
    assert not any(agent.name.startswith("Stray") for agent in await provider.list_agents())


# -- delegation ---------------------------------------------------------------------------------


async def test_a_stack_auth_user_delegates_within_its_own_permissions(
    make_agent_provider: MakeAgentProvider, standin: StackAuthStandIn, teams: dict[str, str]
) -> None:
    provider = make_agent_provider()
    agent = (await provider.register_agent(registration("Editor"))).unwrap()
    result = await provider.create_delegation_token_from_stackauth(
        teams["mira"], agent.id, TASK, scope("docs:edit", seconds=3600), AGENT_SECRET_KEY
    )
    # The expiry is rounded up to the whole second after the token was made.
    after = datetime.now(timezone.utc).replace(microsecond=0)
    assert result.is_ok, result
    token = result.value
    standin.secret_values.add(token.token)
    assert [link.principal_id for link in token.chain.links] == ["u-mira", agent.id]
    assert token.expires_at <= after + timedelta(seconds=61)
    checked = await provider.validate_delegation_token(token.token, AGENT_SECRET_KEY)
    assert checked.is_ok and checked.value.agent_id == agent.id


async def test_the_agent_store_behind_a_transaction_pooler_is_told_of_it(
    make_agent_provider: MakeAgentProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    database: TestDatabase,
    pgbouncer_in: Callable[[str], pgbouncer.Bouncer],
) -> None:
    pooler = pgbouncer_in("transaction")
    await make_agent_provider().initialize()  # migrated straight on the server
    provider = make_agent_provider(
        database_url=pooler.server.async_url(database.name), pooler="transaction"
    )
    for _ in range(3):
        # Another client holds the server connection the store let go of last: the store's
        # next transaction runs on another one.
        holder = psycopg2.connect(pooler.server.dsn(database.name))
        try:
            with holder.cursor() as cur:
                cur.execute("SELECT 1")
            agent = (await provider.register_agent(registration("Pooled"))).unwrap()
            token = (
                await provider.create_delegation_token_from_stackauth(
                    teams["mira"], agent.id, TASK, scope("docs:read"), AGENT_SECRET_KEY
                )
            ).unwrap()
            standin.secret_values.add(token.token)
            checked = await provider.validate_delegation_token(token.token, AGENT_SECRET_KEY)
            assert checked.unwrap().agent_id == agent.id
        finally:
            holder.close()


@pytest.mark.parametrize(
    ("user", "scopes", "code"),
    [
        ("mira", ["docs:delete"], ErrorCode.SCOPE_ESCALATION_DENIED),
        ("mira", ["*"], ErrorCode.SCOPE_ESCALATION_DENIED),
        ("dov", ["docs:edit"], ErrorCode.SCOPE_ESCALATION_DENIED),
    ],
)
async def test_a_delegation_never_grants_more_than_the_user_holds(
    make_agent_provider: MakeAgentProvider,
    teams: dict[str, str],
    user: str,
    scopes: list[str],
    code: ErrorCode,
) -> None:
    provider = make_agent_provider()
    agent = (await provider.register_agent(registration("Editor"))).unwrap()
    result = await provider.create_delegation_token_from_stackauth(
        teams[user], agent.id, TASK, scope(*scopes), AGENT_SECRET_KEY
    )
    assert result.is_err and result.error.code == code


async def test_a_user_delegates_only_to_an_agent_of_its_own_team(
    make_agent_provider: MakeAgentProvider, teams: dict[str, str]
) -> None:
    provider = make_agent_provider()
    foreign = (await provider.register_agent(registration("Ops Bot", "u-ops", "t-ops"))).unwrap()
    result = await provider.create_delegation_token_from_stackauth(
        teams["mira"], foreign.id, TASK, scope("docs:read"), AGENT_SECRET_KEY
    )
    assert result.is_err and result.error.code == ErrorCode.PERMISSION_DENIED
    assert "t-ops" in result.error.message
    # A user who left the agent's team delegates nothing there, whatever grant stayed behind.
    own = (await provider.register_agent(registration("Docs Bot"))).unwrap()
    gone = await provider.create_delegation_token_from_stackauth(
        teams["gil"], own.id, TASK, scope("docs:read"), AGENT_SECRET_KEY
    )
    assert gone.is_err and gone.error.code == ErrorCode.PERMISSION_DENIED
    mismatched = await provider.create_delegation_token_from_stackauth(
        teams["mira"],
        "agent:t-docs:other",
        TASK,
        scope("docs:read"),
        AGENT_SECRET_KEY,
        agent=foreign,
    )
    assert mismatched.is_err and mismatched.error.code == ErrorCode.CONFIGURATION_ERROR


@pytest.mark.parametrize(
    ("fault", "message"),
    [
        (None, "StackAuth token is invalid or expired."),
        # A user record without its id is no answer about the user: an outage.
        (Fault(status=200, body={}), '"id" is no non-empty text'),
        (Fault(status=200, body={"id": ""}), '"id" is no non-empty text'),
    ],
)
async def test_a_stack_auth_token_that_names_nobody_is_refused(
    make_agent_provider: MakeAgentProvider,
    standin: StackAuthStandIn,
    teams: dict[str, str],
    fault: Fault | None,
    message: str,
) -> None:
    provider = make_agent_provider()
    if fault is not None:
        standin.fail("GET", "/api/v1/users/me", fault)
    token = teams["mira"] if fault else "not-a-token"
    delegation = provider.create_delegation_token_from_stackauth(
        token, "agent:t-docs:x", TASK, scope("docs:read"), AGENT_SECRET_KEY
    )
    if fault is not None:
        with pytest.raises(ProviderUnavailableError, match=message):
            await delegation
        return
    result = await delegation
    assert result.is_err
    assert (result.error.code, result.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        message,
    )


async def test_principal_tokens_other_than_kavex_jwts_are_refused_with_a_pointer(
    make_agent_provider: MakeAgentProvider, teams: dict[str, str]
) -> None:
    provider = make_agent_provider()
    agent = (await provider.register_agent(registration("Reader"))).unwrap()
    opaque = await provider.create_delegation_token(
        teams["mira"], agent.id, TASK, scope("docs:read"), AGENT_SECRET_KEY
    )
    assert opaque.is_err and opaque.error.code == ErrorCode.DELEGATION_TOKEN_INVALID
    assert opaque.error.message.startswith("Token is not a valid Kavex JWT.")
    past = int(datetime.now(timezone.utc).timestamp()) - 120
    expired = jwt.encode(
        {"sub": "u-mira", "iss": "kavex", "iat": past, "exp": past + 60},
        AGENT_SECRET_KEY,
        algorithm="HS256",
    )
    late = await provider.create_delegation_token(
        expired, agent.id, TASK, scope("docs:read"), AGENT_SECRET_KEY
    )
    assert (late.error.code, late.error.message) == (
        ErrorCode.DELEGATION_TOKEN_EXPIRED,
        "Principal token expired.",
    )
