"""Every gateway operation answers a store it cannot reach as an outage: an operation that
answers with a ``Result`` gives ``PROVIDER_UNAVAILABLE`` naming the store, one that answers
with a plain value raises ``ProviderUnavailableError``; never a refusal, a miss or an internal
error. The store is a real PostgreSQL server, halted under the gateway. A provider that names
no back end in its outage is named by the slot the gateway called."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable
from typing import Any, NamedTuple

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.token_manager import TokenManager
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.auth import AuthToken
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from tests.support import memory_providers as memory
from tests.support.native_outage import (
    FAULTS,
    PASSWORD,
    Seeded,
    away,
    native_config,
    native_gateway,
    seed,
)
from tests.support.postgres import Server

URL = "https://api.example.com/x"
TASK = TaskContext(id="t-away", purpose="read the documents")
SCOPE = DelegationScope(scopes=["docs:read"])


def _registration(owner_user_id: str, organization_id: str) -> AgentRegistration:
    return AgentRegistration(
        name="Away Bot",
        agent_type=AgentType.WORKER,
        owner_user_id=owner_user_id,
        operator_org_id=organization_id,
        allowed_scopes=["*"],
    )


def _operations(
    gateway: IAMGateway, seeded: Seeded, held: dict[str, Any]
) -> dict[str, Callable[[], Awaitable[Any]]]:
    """Each operation of the gateway that reaches the store, put to it with good input (the
    native store keeps no MFA challenges and issues no refresh tokens: those two operations
    answer without it)."""
    org, user_id = seeded.organization_id, seeded.user_id
    login = PasswordCredentials(email=seeded.email, password=PASSWORD)
    agent = _registration(user_id, org)
    return {
        "authenticate": lambda: gateway.authenticate(login, org),
        "create_dpop_bound_session": lambda: gateway.create_dpop_bound_session(
            held["user"], org, "a" * 43
        ),
        "validate_session": lambda: gateway.validate_session(seeded.session_token, org),
        "validate_session_with_permissions": lambda: gateway.validate_session_with_permissions(
            seeded.session_token, org
        ),
        "validate_session_hybrid": lambda: gateway.validate_session_hybrid(
            seeded.session_token, org
        ),
        "validate_api_key_with_proof": lambda: gateway.validate_api_key_with_proof(
            seeded.api_key, http_method="GET", http_uri=URL, organization_id=org
        ),
        "logout": lambda: gateway.logout(seeded.session_token, org),
        "get_user": lambda: gateway.get_user(user_id, org),
        "get_user_by_email": lambda: gateway.get_user_by_email(seeded.email, org),
        "update_user": lambda: gateway.update_user(
            user_id, UserUpdateInput(display_name="Away"), org
        ),
        "create_user": lambda: gateway.create_user(UserCreateInput(email="new@example.com"), org),
        "create_user_with_password": lambda: gateway.create_user_with_password(
            UserCreateInput(email="other@example.com"), PASSWORD, org
        ),
        "set_user_password": lambda: gateway.set_user_password(user_id, PASSWORD, org),
        "check_permission": lambda: gateway.check_permission(user_id, "docs:read", org),
        "get_user_roles": lambda: gateway.get_user_roles(user_id, org),
        "get_user_permissions": lambda: gateway.get_user_permissions(user_id, org),
        "register_agent": lambda: gateway.register_agent(agent),
        "delegate_to_agent": lambda: gateway.delegate_to_agent(
            seeded.session_token, held["agent_id"], TASK, SCOPE
        ),
        "validate_delegation_token": lambda: gateway.validate_delegation_token(
            seeded.delegation_token
        ),
        "revoke_agent": lambda: gateway.revoke_agent(held["agent_id"], org),
        "suspend_agent": lambda: gateway.suspend_agent(held["agent_id"], org),
        "reactivate_agent": lambda: gateway.reactivate_agent(held["agent_id"], org),
        "list_agents": lambda: gateway.list_agents(org),
        # A task's token manager asks whether its agent may still act before each refresh.
        "TokenManager.force_refresh": lambda: TokenManager(
            gateway,
            org,
            initial_token=AuthToken(access_token="held", refresh_token="refresh"),
            agent_id=held["agent_id"],
        ).force_refresh(),
    }


async def _answer(operation: Callable[[], Awaitable[Any]]) -> str:
    """How an operation answered: the code of a failed result, or the exception raised."""
    try:
        answer = await operation()
    except ProviderUnavailableError as exc:
        return f"raised ProviderUnavailableError ({exc.provider})"
    except Exception as exc:  # any other exception is the fault this test reports
        return f"raised {type(exc).__name__}"
    error = getattr(answer, "error", None)
    if error is None:
        return "succeeded"
    return f"{error.code.value} ({error.details.get('provider')})"


async def _answers_while_away(server: Server, fault: str) -> dict[str, str]:
    config = native_config(server)
    seeded = await seed(config)
    gateway = native_gateway(config)
    login = await gateway.authenticate(
        PasswordCredentials(email=seeded.email, password=PASSWORD), seeded.organization_id
    )
    assert login.token is not None and login.user is not None
    validated = await gateway.validate_delegation_token(seeded.delegation_token)
    held = {
        "user": login.user,
        "agent_id": validated.value.agent_id,
    }
    operations = _operations(gateway, seeded, held)
    try:
        with away(server, fault):
            return {name: await _answer(operation) for name, operation in operations.items()}
    finally:
        await gateway.close()


@pytest.mark.parametrize("fault", FAULTS)
def test_every_operation_answers_an_unreachable_store_as_an_outage(
    haltable_pg_server: Server, fault: str
) -> None:
    answers = asyncio.run(_answers_while_away(haltable_pg_server, fault))
    expected = {name: "provider_unavailable (postgresql)" for name in answers}
    expected["list_agents"] = "raised ProviderUnavailableError (postgresql)"
    assert answers == expected


class _Slots(NamedTuple):
    """A gateway whose every slot holds a provider of its own, and what a caller holds."""

    gateway: IAMGateway
    providers: dict[str, Any]
    operations: dict[str, Callable[[], Awaitable[Any]]]


async def _one_provider_per_slot() -> _Slots:
    providers: dict[str, Any] = {
        "auth_provider": memory.MemoryAuthProvider(),
        "user_store": memory.MemoryUserStore(),
        "session_provider": memory.MemorySessionProvider(),
        "api_key_provider": memory.MemoryApiKeyProvider(),
        "dpop_provider": memory.MemoryDPoPProvider(),
        "agent_provider": memory.MemoryAgentProvider(),
    }
    gateway = IAMGateway(**providers, enable_jit_provisioning=True, secret_key="s" * 32)
    org = "org-away"
    store = providers["user_store"]
    user = store.seed_user("user-away", org)
    account = providers["auth_provider"].add_account(password=PASSWORD, email="away@example.com")
    outside = providers["auth_provider"].issue_token(account.external_id)
    session = await providers["session_provider"].create_session(user, org)
    _, key = await providers["api_key_provider"].create_api_key(
        "away", ApiKeyTier.ORGANIZATION, organization_id=org
    )
    agent = (await gateway.register_agent(_registration(user.id, org))).value
    principal = gateway.mint_principal_jwt(user.id, organization_id=org).value
    delegated = (await gateway.delegate_to_agent(principal, agent.id, TASK, SCOPE)).value.token
    login = PasswordCredentials(email="away@example.com", password=PASSWORD)
    operations: dict[str, Callable[[], Awaitable[Any]]] = {
        "authenticate": lambda: gateway.authenticate(login, org),
        "validate_session": lambda: gateway.validate_session(session.access_token, org),
        "validate_session_hybrid": lambda: gateway.validate_session_hybrid(outside, org),
        "validate_session_with_dpop": lambda: gateway.validate_session_with_dpop(
            session.access_token, org, "proof", "GET", URL
        ),
        "refresh_session": lambda: gateway.refresh_session(str(session.refresh_token), org),
        "logout": lambda: gateway.logout(session.access_token, org),
        "validate_api_key_with_proof": lambda: gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri=URL, organization_id=org
        ),
        "get_user": lambda: gateway.get_user(user.id, org),
        "check_permission": lambda: gateway.check_permission(user.id, "docs:read", org),
        "register_agent": lambda: gateway.register_agent(_registration(user.id, org)),
        "validate_delegation_token": lambda: gateway.validate_delegation_token(delegated),
        "list_agents": lambda: gateway.list_agents(org),
    }
    return _Slots(gateway, providers, operations)


# The operation, and the slot and method of the provider that fails under it; where an
# operation calls several slots, each is named in its own case.
UNNAMED_OUTAGES = [
    ("authenticate", "auth_provider.authenticate"),
    ("authenticate", "user_store.get_user_by_external_identity"),
    ("authenticate", "session_provider.create_session"),
    ("validate_session", "session_provider.validate_session"),
    ("validate_session_hybrid", "auth_provider.validate_token"),
    ("validate_session_hybrid", "user_store.get_user_by_external_identity"),
    ("validate_session_with_dpop", "dpop_provider.validate_dpop_proof"),
    ("refresh_session", "session_provider.refresh_session"),
    # The renewed session's check, and her standing read for it.
    ("refresh_session", "session_provider.validate_session"),
    ("refresh_session", "user_store.get_user_by_id"),
    ("logout", "session_provider.revoke_session"),
    ("validate_api_key_with_proof", "api_key_provider.validate_api_key"),
    ("get_user", "user_store.get_user_by_id"),
    ("check_permission", "user_store.check_permission"),
    ("register_agent", "agent_provider.register_agent"),
    ("validate_delegation_token", "agent_provider.validate_delegation_token"),
    # The chain's sponsor and root user, read to tell whether it may still act.
    ("validate_delegation_token", "user_store.get_user_by_id"),
    ("list_agents", "agent_provider.list_agents"),
]


@pytest.mark.parametrize(("operation", "failing"), UNNAMED_OUTAGES)
async def test_an_outage_that_names_no_provider_is_answered_and_logged_under_its_slot(
    caplog: pytest.LogCaptureFixture, operation: str, failing: str
) -> None:
    slot, method = failing.split(".")
    slots = await _one_provider_per_slot()

    async def unreachable(*args: Any, **kwargs: Any) -> Any:
        raise ProviderUnavailableError("the back end does not answer")

    setattr(slots.providers[slot], method, unreachable)
    with caplog.at_level(logging.ERROR, logger="kavex"):
        answer = await _answer(slots.operations[operation])
    raised = "raised ProviderUnavailableError" if operation == "list_agents" else None
    assert answer == f"{raised or 'provider_unavailable'} ({slot})"
    if raised is None:
        assert f"Provider '{slot}' unreachable" in caplog.text
