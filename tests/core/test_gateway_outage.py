"""Every gateway operation answers a store it cannot reach as an outage: an operation that
answers with a ``Result`` gives ``PROVIDER_UNAVAILABLE`` naming the store, one that answers
with a plain value raises ``ProviderUnavailableError``; never a refusal, a miss or an internal
error. The store is a real PostgreSQL server, halted under the gateway."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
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


def _operations(
    gateway: IAMGateway, seeded: Seeded, held: dict[str, Any]
) -> dict[str, Callable[[], Awaitable[Any]]]:
    """Each operation of the gateway that reaches the store, put to it with good input (the
    native store keeps no MFA challenges and issues no refresh tokens: those two operations
    answer without it)."""
    org, user_id = seeded.organization_id, seeded.user_id
    login = PasswordCredentials(email=seeded.email, password=PASSWORD)
    agent = AgentRegistration(
        name="Away Bot",
        agent_type=AgentType.WORKER,
        owner_user_id=user_id,
        operator_org_id=org,
        allowed_scopes=["*"],
    )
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
