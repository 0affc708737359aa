"""Agents as Keycloak clients and their delegation tokens, through the gateway on the real
server; faults a real server does not give on demand come from the stand-in."""

from __future__ import annotations

import uuid
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pytest

from kavex.core.caller_text import shown_text
from kavex.core.delegation_utils import encode_delegation_jwt
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from kavex.core.types.delegation import DelegationScope, PrincipalType, TaskContext
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from tests.support.keycloak import SECRET_KEY, KeycloakServer
from tests.support.keycloak_standin import STANDIN_TOKEN, Reply, StandIn

TASK = TaskContext(id="task-1", purpose="summarise the mailbox")
ACME = {"organization_id": "org-acme"}
READ = DelegationScope(scopes=["mail:read"])


@pytest.fixture(scope="module")
def alice(keycloak_server: KeycloakServer) -> str:
    """The realm's id of alice, the sponsor of the agents registered through the gateway."""
    found = keycloak_server.admin_request(
        "GET", "/users", params={"username": "alice", "exact": "true"}
    ).json()
    return str(found[0]["id"])


def _registration(owner_user_id: str, **overrides: Any) -> AgentRegistration:
    fields: dict[str, Any] = {
        "name": f"Mail Helper {uuid.uuid4().hex[:6]}",
        "agent_type": AgentType.WORKER,
        "owner_user_id": owner_user_id,
        "operator_org_id": "org-acme",
        "allowed_scopes": ["mail:*", "calendar:read"],
    }
    return AgentRegistration(**(fields | overrides))


async def _registered(gateway: IAMGateway, owner_user_id: str, **overrides: Any) -> AgentIdentity:
    result = await gateway.register_agent(_registration(owner_user_id, **overrides))
    assert result.is_ok, result.error
    return result.value


# -- lifecycle ----------------------------------------------------------------------------


async def test_an_agent_is_registered_as_a_confidential_client(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    registration = _registration(
        alice, name="Research Bot " + uuid.uuid4().hex[:4], max_delegation_depth=25
    )
    result = await gateway.register_agent(registration)
    assert result.is_ok
    agent = result.value
    assert agent.id == "agent:" + registration.name.lower().replace(" ", "-")
    assert (agent.name, agent.status, agent.agent_type) == (
        registration.name,
        AgentStatus.ACTIVE,
        AgentType.WORKER,
    )
    assert agent.max_delegation_depth == 10
    assert agent.operator_org_id == "kavex-test"
    assert agent.allowed_scopes == ["mail:*", "calendar:read"]
    clients = keycloak_server.admin_request("GET", "/clients", params={"clientId": agent.id}).json()
    (client,) = clients
    assert (client["publicClient"], client["serviceAccountsEnabled"]) == (False, True)
    assert client["attributes"]["kavex_max_delegation_depth"] == "25"
    assert client["attributes"]["kavex_allowed_scopes"] == '["mail:*", "calendar:read"]'

    again = await gateway.register_agent(
        registration.model_copy(update={"name": registration.name.upper()})
    )
    assert again.error.code is ErrorCode.AGENT_ALREADY_EXISTS
    assert again.error.message == (
        f"Agent '{registration.name.upper()}' already exists as Keycloak client."
    )


async def test_suspended_refused_reactivated_admitted_revoked_refused(
    gateway: IAMGateway,
    alice: str,
    keycloak_provider: KeycloakProvider,
    keycloak_server: KeycloakServer,
) -> None:
    agent = await _registered(gateway, owner_user_id=alice)
    principal = keycloak_server.password_grant("alice")["access_token"]

    issued = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert issued.is_ok, issued.error
    token = issued.value.token
    assert (await gateway.validate_delegation_token(token)).is_ok

    assert (await gateway.suspend_agent(agent.id, "org-acme")).is_ok
    suspended = await keycloak_provider.get_agent(agent.id)
    assert suspended is not None and suspended.status is AgentStatus.SUSPENDED
    assert (await gateway.validate_delegation_token(token)).error.code is ErrorCode.AGENT_SUSPENDED
    refused = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert refused.error.code is ErrorCode.AGENT_SUSPENDED
    assert refused.error.message == f"Agent '{agent.id}' is suspended."

    assert (await gateway.reactivate_agent(agent.id)).is_ok
    assert (await gateway.validate_delegation_token(token)).is_ok
    assert (await gateway.delegate_to_agent(principal, agent.id, TASK, READ)).is_ok

    assert (await gateway.revoke_agent(agent.id)).is_ok
    assert (await gateway.validate_delegation_token(token)).error.code is ErrorCode.AGENT_REVOKED
    refused = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert refused.error.message == f"Agent '{agent.id}' has been revoked."
    for change in (gateway.suspend_agent, gateway.reactivate_agent):
        stays = await change(agent.id)
        assert stays.error.code is ErrorCode.AGENT_REVOKED
        assert stays.error.message == f"Agent '{agent.id}' is revoked."
    assert (await gateway.revoke_agent(agent.id)).is_ok
    client = keycloak_server.admin_request("GET", "/clients", params={"clientId": agent.id}).json()
    assert client[0]["enabled"] is False
    assert client[0]["attributes"]["kavex_status"] == "revoked"


@pytest.mark.parametrize(
    ("operation", "code"),
    [("suspend_agent", ErrorCode.AGENT_SUSPENDED), ("revoke_agent", ErrorCode.AGENT_REVOKED)],
)
async def test_stopping_an_agent_stops_what_it_handed_on(
    gateway: IAMGateway,
    alice: str,
    keycloak_server: KeycloakServer,
    operation: str,
    code: ErrorCode,
) -> None:
    x, y, spare = [await _registered(gateway, owner_user_id=alice) for _ in range(3)]
    principal = keycloak_server.password_grant("alice")["access_token"]
    to_x = (await gateway.delegate_to_agent(principal, x.id, TASK, READ)).unwrap().token
    to_y = (await gateway.delegate_to_agent(to_x, y.id, TASK, READ)).unwrap().token
    assert (await gateway.validate_delegation_token(to_y)).is_ok

    assert (await getattr(gateway, operation)(x.id)).is_ok
    checked = await gateway.validate_delegation_token(to_y)
    onward = await gateway.delegate_to_agent(to_y, spare.id, TASK, READ)
    for refused in (checked, onward):
        assert refused.error.code is code
        assert refused.error.message.startswith(f"Delegating agent '{x.id}' ")


async def test_only_agent_clients_change_status(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    for agent_id in (keycloak_server.client_id, "agent:never-registered"):
        assert await keycloak_provider.get_agent(agent_id) is None
        result = await keycloak_provider.revoke_agent(agent_id)
        assert result.error.code is ErrorCode.AGENT_NOT_FOUND
        assert result.error.message == f"Agent '{agent_id}' not found."
    client = keycloak_server.admin_request(
        "GET", "/clients", params={"clientId": keycloak_server.client_id}
    ).json()[0]
    assert client["enabled"] is True
    assert "kavex_status" not in client.get("attributes", {})


@pytest.fixture
def owner(keycloak_server: KeycloakServer) -> Iterator[str]:
    """A user of the realm for one test, the owner of its agents alone."""
    with keycloak_server.temporary_user(f"owner-{uuid.uuid4().hex[:6]}") as user_id:
        yield user_id


@pytest.mark.parametrize("who", ["a username", "no one", "a disabled user"])
async def test_an_agent_is_registered_only_for_an_enabled_user_of_the_realm(
    gateway: IAMGateway, keycloak_server: KeycloakServer, who: str
) -> None:
    name = f"gone-{uuid.uuid4().hex[:6]}"
    with keycloak_server.temporary_user(name, organization_id="org-acme", enabled=False) as off:
        owner = {"a username": "alice", "no one": str(uuid.uuid4()), "a disabled user": off}[who]
        registration = _registration(owner)
        refused = await gateway.register_agent(registration)
    assert refused.error.code is ErrorCode.VALIDATION_ERROR
    assert refused.error.message == (
        f"Cannot register agent '{registration.name}': owner_user_id '{owner}' names no "
        "enabled user of realm 'kavex-test'. Name the id of an enabled user as the agent's owner."
    )
    listed = {"clientId": "agent:", "search": "true"}
    clients = keycloak_server.admin_request("GET", "/clients", params=listed)
    assert all(c.get("name") != registration.name for c in clients.json())


async def test_an_agent_whose_client_keycloak_cannot_keep_is_refused_unregistered(
    gateway: IAMGateway, keycloak_server: KeycloakServer, alice: str
) -> None:
    """Keycloak keeps a user name of at most 255 characters, so the client id ("agent:" and
    the name's slug) of a client with a service account (a user "service-account-" and the
    client id) of at most 239: a longer one it answers with a 500, no outage but the caller's
    name to shorten."""
    start = f"helper{uuid.uuid4().hex[:8]}"
    longest = start.ljust(239 - len("agent:"), "x")
    registered = await _registered(gateway, alice, name=longest)
    assert registered.id == f"agent:{longest}"
    refused = await gateway.register_agent(_registration(alice, name=longest + "y"))
    assert refused.error.code is ErrorCode.VALIDATION_ERROR
    assert refused.error.message == (
        f"Cannot register agent '{shown_text(longest + 'y')}' as a Keycloak client: its "
        '"clientId" is 240 characters long, and Keycloak keeps at most 239 for a client with a '
        "service account. Give the agent a shorter name."
    )
    listed = {"clientId": f"agent:{start}", "search": "true"}
    clients = keycloak_server.admin_request("GET", "/clients", params=listed).json()
    assert [c["clientId"] for c in clients] == [registered.id]


async def test_an_agent_whose_name_keycloak_counts_too_long_is_refused_unregistered(
    gateway: IAMGateway, alice: str
) -> None:
    """Keycloak counts a name's length in UTF-16 units, a character beyond U+FFFF as two: a
    name of 128 of them is 256 long there, answered with a 500, no outage."""
    name = "\U0001f600" * 128 + uuid.uuid4().hex[:6]
    refused = await gateway.register_agent(_registration(alice, name=name))
    assert refused.error.code is ErrorCode.VALIDATION_ERROR
    assert refused.error.message == (
        f"Cannot register agent '{shown_text(name)}' as a Keycloak client: its \"name\" is 262 "
        "characters long as Keycloak counts them (one beyond U+FFFF as two), and Keycloak keeps "
        "at most 255. Give the agent a shorter name."
    )


async def test_a_refused_registration_shows_the_callers_name_escaped_and_cut(
    gateway: IAMGateway, alice: str
) -> None:
    """The name is the caller's text: a line break in it must not start a line of the log
    the error reaches, nor 300 characters of it flood one."""
    # Its dots leave the slug, and so the client id, short.
    name = f"Helper {uuid.uuid4().hex[:6]}\nFORGED level=ERROR " + "." * 300
    refused = await gateway.register_agent(_registration(alice, name=name))
    assert refused.error.code is ErrorCode.VALIDATION_ERROR
    assert refused.error.message == (
        f"Cannot register agent '{shown_text(name)}' as a Keycloak client: its \"name\" is "
        f"{len(name)} characters long, and Keycloak keeps at most 255. Give the agent a shorter "
        "name."
    )
    assert "\n" not in refused.error.message


async def test_agents_are_listed_with_their_filters(
    keycloak_provider: KeycloakProvider, owner: str
) -> None:
    worker = (await keycloak_provider.register_agent(_registration(owner_user_id=owner))).value
    tool = (
        await keycloak_provider.register_agent(
            _registration(owner_user_id=owner, agent_type=AgentType.TOOL)
        )
    ).value
    gone = (await keycloak_provider.register_agent(_registration(owner_user_id=owner))).value
    assert (await keycloak_provider.revoke_agent(gone.id)).is_ok

    def ids(agents: list[AgentIdentity]) -> set[str]:
        return {a.id for a in agents if a.owner_user_id == owner}

    assert ids(await keycloak_provider.list_agents()) == {worker.id, tool.id}
    assert ids(await keycloak_provider.list_agents(include_revoked=True)) == {
        worker.id,
        tool.id,
        gone.id,
    }
    assert ids(
        await keycloak_provider.list_agents(owner_user_id=owner, agent_type=AgentType.TOOL)
    ) == {tool.id}
    assert ids(await keycloak_provider.list_agents(organization_id="any", owner_user_id="")) == {
        worker.id,
        tool.id,
    }


async def test_a_refused_update_or_creation_is_reported(
    standin: StandIn, standin_config: KeycloakConfig
) -> None:
    standin.grant_admin_token()
    admin = "/admin/realms/kavex-test"
    agent = {"id": "3f1c", "clientId": "agent:bot", "attributes": {"kavex_agent_type": "tool"}}
    standin.on("GET", f"{admin}/clients", Reply(body=[agent]))
    standin.on("PUT", f"{admin}/clients/3f1c", Reply(400, "refused"))
    provider = KeycloakProvider(standin_config)
    suspended = await provider.suspend_agent("agent:bot")
    assert suspended.error.code is ErrorCode.AGENT_NOT_FOUND
    assert suspended.error.message == "Failed to suspend agent 'agent:bot'."
    (update,) = standin.seen("PUT", f"{admin}/clients/3f1c")
    assert update.json == {
        "enabled": False,
        "attributes": {"kavex_agent_type": "tool", "kavex_status": "suspended"},
    }
    standin.on("GET", f"{admin}/clients", Reply(body=[]))
    standin.on("POST", f"{admin}/clients", Reply(409))
    standin.on("GET", f"{admin}/users/u-1", Reply(body={"id": "u-1", "enabled": True}))
    created = await provider.register_agent(_registration("u-1", name="Bot"))
    assert created.error.code is ErrorCode.AGENT_ALREADY_EXISTS
    assert created.error.message == "Failed to create Keycloak client for agent 'Bot'."


# -- delegation ---------------------------------------------------------------------------


async def test_a_keycloak_token_roots_a_chain(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    agent = await _registered(gateway, owner_user_id=alice)
    answer = keycloak_server.password_grant("alice")
    issued = await gateway.delegate_to_agent(answer["access_token"], agent.id, TASK, READ)
    assert issued.is_ok, issued.error
    delegation = issued.value
    user, delegate = delegation.chain.links
    assert user.principal_type is PrincipalType.USER
    assert user.principal_id == str(
        jwt.decode(answer["access_token"], options={"verify_signature": False})["sub"]
    )
    assert user.scope.scopes == ["*"]
    assert user.profile is not None and user.profile["preferred_username"] == "alice"
    assert (delegate.principal_type, delegate.principal_id) == (PrincipalType.AGENT, agent.id)
    assert delegation.chain.task_id == TASK.id
    # The delegation never outlives the Keycloak token it came from.
    token_expiry = datetime.fromtimestamp(
        jwt.decode(answer["access_token"], options={"verify_signature": False})["exp"], timezone.utc
    )
    assert delegation.expires_at == token_expiry

    validated = await gateway.validate_delegation_token(delegation.token)
    assert validated.is_ok
    checked = validated.value
    assert (checked.agent_id, checked.task.id, checked.task.purpose) == (
        agent.id,
        TASK.id,
        TASK.purpose,
    )
    assert [link.principal_id for link in checked.chain.links] == [user.principal_id, agent.id]
    assert checked.scope.scopes == ["mail:read"]


async def test_a_root_who_sponsors_the_agent_is_read_once(
    gateway: IAMGateway,
    keycloak_provider: KeycloakProvider,
    alice: str,
    keycloak_server: KeycloakServer,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    agent = await _registered(gateway, owner_user_id=alice)
    principal = keycloak_server.password_grant("alice")["access_token"]
    token = (await gateway.delegate_to_agent(principal, agent.id, TASK, READ)).unwrap().token
    reads: list[str] = []
    read = keycloak_provider._client.get_user_by_id

    async def counted(user_id: str) -> Any:
        reads.append(user_id)
        return await read(user_id)

    monkeypatch.setattr(keycloak_provider._client, "get_user_by_id", counted)
    checked = await gateway.validate_delegation_token_with_agents(token)
    assert checked.is_ok, checked.error
    # The root of the chain and the agent's sponsor are one user: read once.
    assert reads == [alice]


def _realm_user(keycloak_server: KeycloakServer, organization_id: str) -> tuple[str, str]:
    """A new user of the realm, at home in ``organization_id``: its id and an access token."""
    username = f"delegator-{uuid.uuid4().hex[:8]}"
    password = f"Pw-{uuid.uuid4().hex}"
    keycloak_server.user_passwords[username] = password
    created = keycloak_server.admin_request(
        "POST",
        "/users",
        json={
            "username": username,
            "email": f"{username}@example.com",
            "firstName": "Del",
            "lastName": "Egator",
            "emailVerified": True,
            "enabled": True,
            "attributes": {"organization_id": [organization_id]},
            "credentials": [{"type": "password", "value": password, "temporary": False}],
        },
    )
    assert created.status_code == 201, created.text
    user_id = created.headers["Location"].rsplit("/", 1)[1]
    return user_id, keycloak_server.password_grant(username)["access_token"]


async def test_a_chain_rooted_in_a_keycloak_token_ends_with_its_user(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    x, y, spare = [
        await _registered(gateway, owner_user_id=alice, max_delegation_depth=5) for _ in range(3)
    ]
    user_id, principal = _realm_user(keycloak_server, "org-acme")
    to_x = (await gateway.delegate_to_agent(principal, x.id, TASK, READ)).unwrap()
    assert (to_x.chain.organization_id, to_x.chain.root_user) == ("org-acme", True)
    to_y = (await gateway.delegate_to_agent(to_x.token, y.id, TASK, READ)).unwrap().token
    tokens = (to_x.token, to_y)

    async def refusals() -> list[str | None]:
        answers = [await gateway.validate_delegation_token(token) for token in tokens]
        answers.append(await gateway.delegate_to_agent(to_y, spare.id, TASK, READ))
        return [None if answer.is_ok else answer.error.message for answer in answers]

    assert await refusals() == [None, None, None]
    root = f"Delegation token refused: the user at the root of its chain ('{user_id}')"
    keycloak_server.admin_request("PUT", f"/users/{user_id}", json={"enabled": False})
    assert await refusals() == [f"{root} is deactivated."] * 3
    keycloak_server.admin_request("PUT", f"/users/{user_id}", json={"enabled": True})
    assert await refusals() == [None, None, None]
    keycloak_server.admin_request("DELETE", f"/users/{user_id}")
    assert await refusals() == [f"{root} no longer exists in organisation 'org-acme'."] * 3


async def test_a_keycloak_token_of_no_organisation_roots_nothing(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    agent = await _registered(gateway, alice)
    principal = keycloak_server.password_grant("erin")["access_token"]
    refused = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert refused.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert refused.error.message.startswith(
        "Principal token rejected: the Keycloak token names no organisation"
    )


async def test_a_token_of_a_removed_agent_client_never_passes_for_a_new_one(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    agent = await _registered(gateway, owner_user_id=alice)
    principal = keycloak_server.password_grant("alice")["access_token"]
    old = (await gateway.delegate_to_agent(principal, agent.id, TASK, READ)).unwrap().token
    assert (await gateway.validate_delegation_token(old)).is_ok
    # The client goes at the realm and the agent's name is registered again.
    internal_id = agent.metadata["keycloak_internal_id"]
    assert keycloak_server.admin_request("DELETE", f"/clients/{internal_id}").status_code == 204
    again = await _registered(gateway, owner_user_id=alice, name=agent.name)
    assert again.id == agent.id
    refused = await gateway.validate_delegation_token(old)
    assert refused.error.code is ErrorCode.AGENT_NOT_FOUND
    assert refused.error.message == (
        f"Agent '{agent.id}' of this token is no longer registered: the agent registered under "
        "that id now is a later registration, which holds no token issued before it."
    )
    fresh = (await gateway.delegate_to_agent(principal, again.id, TASK, READ)).unwrap().token
    assert (await gateway.validate_delegation_token(fresh)).is_ok


async def test_a_revoked_or_foreign_keycloak_token_roots_nothing(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer
) -> None:
    agent = await _registered(gateway, alice)
    token = keycloak_server.password_grant("bob")["access_token"]
    keycloak_server.revoke(token)
    for principal in (token, "opaque-not-a-jwt"):
        refused = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
        assert refused.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
        assert refused.error.message.startswith("Principal token rejected: ")


def _sub_delegation(chain_length: int, task_id: str = "task-1") -> str:
    from kavex.core.types.delegation import DelegationChain, DelegationLink

    links = [
        DelegationLink(
            principal_id=f"p{i}",
            principal_type=PrincipalType.USER if i == 0 else PrincipalType.AGENT,
            delegated_at=datetime.now(timezone.utc),
            scope=DelegationScope(scopes=["*"]),
        )
        for i in range(chain_length)
    ]
    return encode_delegation_jwt(
        chain=DelegationChain(links=links, task_id=task_id),
        scope=DelegationScope(scopes=["*"]),
        task_id=task_id,
        task_purpose="p",
        data_sensitivity="standard",
        agent_id=f"p{chain_length - 1}",
        secret_key=SECRET_KEY,
        expires_at=datetime.now(timezone.utc) + timedelta(minutes=10),
    )


def _agent(**overrides: Any) -> AgentIdentity:
    fields: dict[str, Any] = {
        "id": "agent:local",
        "name": "Local",
        "agent_type": AgentType.WORKER,
        "owner_user_id": "alice",
        "operator_org_id": "kavex-test",
        "allowed_scopes": ["*"],
    }
    return AgentIdentity(**(fields | overrides))


@pytest.mark.parametrize(
    ("principal", "agent", "task", "scope", "code", "message"),
    [
        (
            "user",
            _agent(max_delegation_depth=1),
            TASK,
            READ,
            ErrorCode.DELEGATION_DEPTH_EXCEEDED,
            "Delegation depth 2 exceeds agent max 1.",
        ),
        (
            "chain-3",
            _agent(max_delegation_depth=3),
            TASK,
            READ,
            ErrorCode.DELEGATION_DEPTH_EXCEEDED,
            "Delegation depth 4 exceeds agent max 3.",
        ),
        ("chain-3", _agent(max_delegation_depth=4), TASK, READ, None, None),
        (
            "user",
            _agent(allowed_scopes=["calendar:*"]),
            TASK,
            DelegationScope(scopes=["calendar:read", "mail:read"]),
            ErrorCode.SCOPE_ESCALATION_DENIED,
            "Scope 'mail:read' exceeds agent's allowed_scopes ceiling.",
        ),
        ("user", _agent(allowed_scopes=[]), TASK, DelegationScope(scopes=[]), None, None),
        (
            "chain-3",
            _agent(max_delegation_depth=5),
            TaskContext(id="task-2", purpose="p"),
            READ,
            ErrorCode.TASK_BINDING_VIOLATION,
            "Token bound to task 'task-1', cannot delegate for task 'task-2'.",
        ),
        (
            "user",
            _agent(id="agent:other"),
            TASK,
            READ,
            ErrorCode.CONFIGURATION_ERROR,
            "agent_id='agent:local' does not match agent.id='agent:other'.",
        ),
        (
            "user",
            _agent(status=AgentStatus.REVOKED),
            TASK,
            READ,
            ErrorCode.AGENT_REVOKED,
            "Agent 'agent:local' has been revoked.",
        ),
    ],
)
async def test_delegation_rules_with_a_supplied_agent(
    standin: StandIn,
    standin_config: KeycloakConfig,
    principal: str,
    agent: AgentIdentity,
    task: TaskContext,
    scope: DelegationScope,
    code: ErrorCode | None,
    message: str | None,
) -> None:
    # Library tokens are checked locally; the realm is asked only for its records of the
    # chain's agents (registered, active, sponsored) and of the target (unknown, so the
    # supplied one).
    standin.grant_admin_token()
    # Their ceiling holds what they hand on: a scope above it would be refused.
    attributes = {
        "kavex_agent_type": "worker",
        "kavex_allowed_scopes": '["mail:*"]',
        "kavex_owner_user_id": "alice",
    }
    chain_agents = [
        {"id": f"id-{i}", "clientId": f"p{i}", "attributes": attributes} for i in (1, 2)
    ]
    standin.on("GET", "/admin/realms/kavex-test/clients", Reply(body=chain_agents))
    sponsor = {"id": "alice", "enabled": True, "attributes": {"organization_id": ["kavex-test"]}}
    standin.on("GET", "/admin/realms/kavex-test/users/alice", Reply(body=sponsor))
    provider = KeycloakProvider(standin_config)
    token = (
        jwt.encode(
            {"sub": "alice", "exp": datetime.now(timezone.utc) + timedelta(minutes=5)}, SECRET_KEY
        )
        if principal == "user"
        else _sub_delegation(3)
    )
    result = await provider.create_delegation_token(
        token, "agent:local", task, scope, SECRET_KEY, agent=agent
    )
    if code is None:
        assert result.is_ok, result.error
    else:
        assert (result.error.code, result.error.message) == (code, message)
    looked_up = sorted(
        dict(r.query)["clientId"] for r in standin.requests if r.raw_path.endswith("/clients")
    )
    assert looked_up == (["agent:local", "p1", "p2"] if principal == "chain-3" else ["agent:local"])
    assert {r.method for r in standin.requests} <= {"GET", "POST"}


@pytest.mark.parametrize(
    "token",
    [
        jwt.encode({"sub": "alice", "exp": 1}, SECRET_KEY),
        jwt.encode({"sub": "alice"}, "another-key-of-sufficient-length-0123456789"),
        "",
        "   ",
    ],
    ids=["expired", "forged", "empty", "blank"],
)
async def test_a_bad_library_token_never_reaches_keycloak(
    standin: StandIn, standin_config: KeycloakConfig, token: str
) -> None:
    standin.on(
        "POST",
        "/realms/kavex-test/protocol/openid-connect/token/introspect",
        Reply(body={"active": True, "sub": "x"}),
    )
    provider = KeycloakProvider(standin_config)
    result = await provider.create_delegation_token(
        token, "agent:local", TASK, READ, SECRET_KEY, agent=_agent()
    )
    assert result.error.code in (
        ErrorCode.DELEGATION_TOKEN_EXPIRED,
        ErrorCode.DELEGATION_TOKEN_INVALID,
    )
    assert standin.requests == []


@pytest.mark.parametrize(
    ("answer", "message_start", "expires"),
    [
        ({"active": False, "azp": "kavex-backend", "sub": "u"}, "Principal token rejected", None),
        # A token of no organisation counts in none: it roots no chain.
        (
            {"active": True, "typ": "Bearer", "azp": "kavex-backend", "sub": "u"},
            "Principal token rejected: the Keycloak token names no organisation",
            None,
        ),
        # Issued to a client this service does not accept: it roots no chain here.
        (
            {"active": True, "typ": "Bearer", "azp": "kavex-public", "sub": "u"},
            "Principal token rejected",
            None,
        ),
        (
            {"active": True, "typ": "Bearer", "azp": "kavex-backend", **ACME},
            "Principal token rejected: the Keycloak token is active but carries no 'sub'",
            None,
        ),
        (
            {
                "active": True,
                "typ": "Bearer",
                "azp": "kavex-backend",
                "sub": "u",
                "organization_id": ["a", "b"],
            },
            "Principal token rejected: the Keycloak token is active but carries no 'sub' claim, "
            "or an organization_id claim Kavex cannot read",
            None,
        ),
        (
            {
                "active": True,
                "typ": "Bearer",
                "aud": ["kavex-backend"],
                "sub": "u",
                "exp": 1_900_000_000.5,
                **ACME,
            },
            None,
            1_900_000_000.5,
        ),
        (
            {
                "active": True,
                "typ": "Bearer",
                "azp": "kavex-backend",
                "sub": "u",
                "exp": "1900000000",
                **ACME,
            },
            None,
            None,
        ),
        (
            {
                "active": True,
                "typ": "Bearer",
                "azp": "kavex-backend",
                "sub": "u",
                "exp": 10**30,
                **ACME,
            },
            None,
            None,
        ),
    ],
)
async def test_keycloak_introspection_answers_as_principals(
    standin: StandIn,
    standin_config: KeycloakConfig,
    answer: dict[str, Any],
    message_start: str | None,
    expires: float | None,
) -> None:
    standin.on(
        "POST", "/realms/kavex-test/protocol/openid-connect/token/introspect", Reply(body=answer)
    )
    provider = KeycloakProvider(standin_config)
    context = await provider._decode_principal_token_async(STANDIN_TOKEN, SECRET_KEY)
    if message_start is not None:
        assert context.error.message.startswith(message_start)
        return
    assert context.value["task_id"] is None
    chain = context.value["chain"]
    assert chain.links[0].principal_id == str(answer["sub"])
    assert (chain.max_depth, chain.organization_id, chain.root_user) == (5, "org-acme", True)
    expected = None if expires is None else datetime.fromtimestamp(expires, timezone.utc)
    assert context.value["expires_at"] == expected


@pytest.mark.parametrize(
    ("answer", "reason"),
    [
        ({"active": "true", "azp": "kavex-backend", "sub": "u"}, '"active" is not a boolean'),
        (
            {"active": True, "typ": "Bearer", "azp": "kavex-backend", "sub": 42, **ACME},
            '"sub" that is no text',
        ),
        (
            {"active": True, "typ": "Bearer", "azp": "kavex-backend", "sub": " ", **ACME},
            '"sub" that is blank',
        ),
    ],
)
async def test_an_introspection_that_is_no_answer_roots_no_chain_but_is_an_outage(
    standin: StandIn, standin_config: KeycloakConfig, answer: dict[str, Any], reason: str
) -> None:
    standin.on(
        "POST", "/realms/kavex-test/protocol/openid-connect/token/introspect", Reply(body=answer)
    )
    provider = KeycloakProvider(standin_config)
    with pytest.raises(ProviderUnavailableError, match=reason):
        await provider._decode_principal_token_async(STANDIN_TOKEN, SECRET_KEY)


async def test_a_delegation_token_of_another_key_or_audience_is_invalid(
    keycloak_provider: KeycloakProvider,
) -> None:
    other_key = _sub_delegation(2)
    wrong = await keycloak_provider.validate_delegation_token(
        other_key, "another-key-of-sufficient-length-0123456789"
    )
    assert wrong.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert wrong.error.message.startswith("Invalid delegation token: ")
    no_exp = jwt.encode({"sub": "a", "aud": "kavex", "iss": "kavex"}, SECRET_KEY)
    missing = await keycloak_provider.validate_delegation_token(no_exp, SECRET_KEY)
    assert missing.error.code is ErrorCode.DELEGATION_TOKEN_INVALID


async def test_an_agent_acts_within_its_client_ceiling_and_while_its_sponsor_is_enabled(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    name = f"sponsor-{uuid.uuid4().hex[:8]}"
    with keycloak_server.temporary_user(name, organization_id="org-acme") as sponsor:
        x, y = [await _registered(gateway, owner_user_id=sponsor) for _ in range(2)]
        principal = keycloak_server.password_grant("alice")["access_token"]
        both = DelegationScope(scopes=["mail:read", "calendar:read"])
        to_x = (await gateway.delegate_to_agent(principal, x.id, TASK, both)).unwrap().token

        client = keycloak_server.admin_request("GET", "/clients", params={"clientId": x.id})
        (representation,) = client.json()
        attributes = representation["attributes"] | {"kavex_allowed_scopes": '["mail:read"]'}
        keycloak_server.admin_request(
            "PUT", f"/clients/{representation['id']}", json={"attributes": attributes}
        ).raise_for_status()
        narrowed = (await gateway.validate_delegation_token(to_x)).unwrap()
        assert narrowed.chain.effective_scopes() == {"mail:read"}
        calendar = DelegationScope(scopes=["calendar:read"])
        refused = await gateway.delegate_to_agent(to_x, y.id, TASK, calendar)
        assert refused.error.code is ErrorCode.SCOPE_ESCALATION_DENIED

        sponsor_gone = f"'{x.id}' may not act: its sponsor '{sponsor}' no longer stands behind it"
        keycloak_server.admin_request("PUT", f"/users/{sponsor}", json={"enabled": False})
        checked = await gateway.validate_delegation_token(to_x)
        assert checked.error.code is ErrorCode.PERMISSION_DENIED
        assert checked.error.message.startswith(f"Agent {sponsor_gone}")
        fresh = await gateway.delegate_to_agent(principal, y.id, TASK, READ)
        assert fresh.error.message.startswith(f"Agent '{y.id}' may not act")
        keycloak_server.admin_request("PUT", f"/users/{sponsor}", json={"enabled": True})
        assert (await gateway.validate_delegation_token(to_x)).is_ok


async def test_a_principal_of_no_organisation_delegates_while_the_owner_is_enabled_in_the_realm(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    # The realm's agents answer for the realm: their sponsor is looked for among its users,
    # wherever the user is at home.
    name = f"sponsor-{uuid.uuid4().hex[:8]}"
    with keycloak_server.temporary_user(name, organization_id="org-acme") as sponsor:
        agent = await _registered(gateway, owner_user_id=sponsor)
        principal = gateway.mint_principal_jwt(sub=sponsor).unwrap()
        token = (await gateway.delegate_to_agent(principal, agent.id, TASK, READ)).unwrap().token
        assert (await gateway.validate_delegation_token(token)).is_ok

        keycloak_server.admin_request("PUT", f"/users/{sponsor}", json={"enabled": False})
        checked = await gateway.validate_delegation_token(token)
        assert checked.error.code is ErrorCode.PERMISSION_DENIED
        fresh = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
        assert fresh.error.code is ErrorCode.PERMISSION_DENIED
        keycloak_server.admin_request("PUT", f"/users/{sponsor}", json={"enabled": True})
        assert (await gateway.validate_delegation_token(token)).is_ok


@pytest.mark.parametrize("change", ["emptied", "removed"])
async def test_an_agent_whose_owner_was_emptied_or_removed_acts_for_no_one(
    gateway: IAMGateway, alice: str, keycloak_server: KeycloakServer, change: str
) -> None:
    agent = await _registered(gateway, owner_user_id=alice)
    principal = keycloak_server.password_grant("alice")["access_token"]
    token = (await gateway.delegate_to_agent(principal, agent.id, TASK, READ)).unwrap().token
    (client,) = keycloak_server.admin_request(
        "GET", "/clients", params={"clientId": agent.id}
    ).json()
    path = f"/clients/{client['id']}"

    def owner_attribute(attributes: dict[str, Any]) -> None:
        keycloak_server.admin_request(
            "PUT", path, json={"attributes": attributes}
        ).raise_for_status()

    # As an administrator would in the admin console; a null value removes the attribute.
    original = dict(client["attributes"])
    owner_attribute(original | {"kavex_owner_user_id": "" if change == "emptied" else None})
    kept = keycloak_server.admin_request("GET", path).json()["attributes"]
    assert kept.get("kavex_owner_user_id", "") == ""
    unsponsored = f"Agent '{agent.id}' may not act: its record names no sponsor"
    checked = await gateway.validate_delegation_token(token)
    assert checked.error.code is ErrorCode.PERMISSION_DENIED
    assert checked.error.message.startswith(unsponsored)
    fresh = await gateway.delegate_to_agent(principal, agent.id, TASK, READ)
    assert fresh.error.code is ErrorCode.PERMISSION_DENIED
    assert fresh.error.message.startswith(unsponsored)

    owner_attribute(original)
    assert (await gateway.validate_delegation_token(token)).is_ok
