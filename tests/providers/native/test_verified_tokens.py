"""A token the gateway has verified once is judged afresh at every check: it expires on time,
and a gateway with another secret refuses it, whether it is a session's access token or a
delegation token."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider

PASSWORD = "Correct1horse"
OTHER_SECRET = "another-secret-of-the-same-length-0123456789abcdef"


async def _issued(gateway: IAMGateway, provider: Any, lifetime_s: int) -> dict[str, Any]:
    """A user's session in a new organisation and a delegation token of ``lifetime_s``
    seconds to one of its agents: each token with the check that reads it."""
    org = await provider.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))
    email = f"user-{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org.id)).unwrap()
    assert (await gateway.set_user_password(user.id, PASSWORD, org.id)).is_ok
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org.id)
    assert login.token is not None, login
    agent = await gateway.register_agent(
        AgentRegistration(
            name="reader",
            agent_type=AgentType.WORKER,
            owner_user_id=user.id,
            operator_org_id=org.id,
            allowed_scopes=["docs:read"],
        )
    )
    delegated = await gateway.delegate_to_agent(
        login.token.access_token,
        agent.unwrap().id,
        TaskContext(id="t", purpose="read"),
        DelegationScope(scopes=["docs:read"], expires_in_seconds=lifetime_s),
    )
    return {
        "session": (login.token.access_token, org.id),
        "delegation": (delegated.unwrap().token, None),
    }


async def _check(gateway: IAMGateway, kind: str, token: str, org: str | None) -> Any:
    if kind == "session":
        return await gateway.validate_session(token, org)
    return await gateway.validate_delegation_token(token)


@pytest.fixture
async def gateways(native_provider_of: Callable[..., Any]) -> tuple[IAMGateway, Any, IAMGateway]:
    """A gateway, its store, and a gateway over the same database with another secret."""
    provider = native_provider_of(NativeProvider)
    other = native_provider_of(NativeProvider, settings={"secret_key": OTHER_SECRET})
    await provider.initialize()
    await other.initialize()
    return (
        IAMGateway.from_fullstack_provider(provider),
        provider,
        IAMGateway.from_fullstack_provider(other),
    )


@pytest.mark.parametrize("kind", ["session", "delegation"])
async def test_a_token_verified_once_is_refused_under_another_secret(
    gateways: tuple[IAMGateway, Any, IAMGateway], kind: str
) -> None:
    gateway, provider, other = gateways
    token, org = (await _issued(gateway, provider, 600))[kind]
    assert (await _check(gateway, kind, token, org)).is_ok
    refused = await _check(other, kind, token, org)
    assert refused.is_err
    assert (await _check(gateway, kind, token, org)).is_ok


async def test_a_delegation_token_verified_once_expires_on_time(
    gateways: tuple[IAMGateway, Any, IAMGateway],
) -> None:
    gateway, provider, _ = gateways
    token, _ = (await _issued(gateway, provider, 1))["delegation"]
    assert (await gateway.validate_delegation_token(token)).is_ok
    await asyncio.sleep(2.1)  # whole seconds: "exp" is the second after the one it was issued in
    expired = await gateway.validate_delegation_token(token)
    assert expired.is_err and expired.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED
