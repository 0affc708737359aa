"""Each fast road of a native store gives way to a subclass that overrides one of the published
methods it answers for: the subclass's own answer is the one the gateway gives."""

from __future__ import annotations

import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentStatus
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.native_owners import docs_agent
from tests.support.native_store import grant

PASSWORD = "Correct1horse"
TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])
SLOTS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "agent_provider",
)


@dataclass
class Tenant:
    store: Any
    gateway: IAMGateway
    org: str
    user_id: str
    session: str
    agent: AgentIdentity
    delegation: str
    key: str


async def _tenant(store: Any) -> Tenant:
    gateway = IAMGateway(**dict.fromkeys(SLOTS, store))
    org = (await store.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    await grant(store, "docs:write", user_id=user.id)
    assert (await gateway.set_user_password(user.id, PASSWORD, org)).is_ok
    login = await gateway.authenticate(PasswordCredentials(email=email, password=PASSWORD), org)
    session = login.token.access_token
    agent = await docs_agent(gateway, user.id, org)
    delegation = (await gateway.delegate_to_agent(session, agent.id, TASK, DOCS)).unwrap()
    _, key = await store.create_api_key(
        "road", ApiKeyTier.ORGANIZATION, organization_id=org, scopes=["docs:read"]
    )
    return Tenant(store, gateway, org, user.id, session, agent, delegation.token, key)


# The overrides, each answering its own way once ``own`` is set.


async def _no_session(self: Any, access_token: str, organization_id: str) -> Any:
    found = await NativeProvider.validate_session(self, access_token, organization_id)
    return None if self.own else found


async def _denied(self: Any, user_id: str, permission: str, *args: Any, **kw: Any) -> Any:
    granted = await NativeProvider.check_permission(self, user_id, permission, *args, **kw)
    return False if self.own else granted


async def _no_permissions(self: Any, user_id: str, organization_id: str) -> Any:
    held = await NativeProvider.get_user_permissions(self, user_id, organization_id)
    return [] if self.own else held


async def _counted_session(self: Any, *args: Any, **kwargs: Any) -> Any:
    self.opened += 1
    return await NativeProvider.create_session(self, *args, **kwargs)


async def _suspended(self: Any, agent_id: str, organization_id: str | None = None) -> Any:
    found = await NativeProvider.get_agent(self, agent_id, organization_id)
    if found is None or not self.own:
        return found
    return found.model_copy(update={"status": AgentStatus.SUSPENDED})


async def _deactivated(self: Any, user_id: str, organization_id: str) -> Any:
    found = await NativeProvider.get_user_by_id(self, user_id, organization_id)
    if found is None or not self.own:
        return found
    return found.model_copy(update={"is_active": False})


async def _no_key(self: Any, key: str) -> Any:
    found = await NativeProvider.validate_api_key(self, key)
    return None if self.own else found


# What the gateway answers once the override answers its own way.


async def _session_refused(tenant: Tenant) -> None:
    checked = await tenant.gateway.validate_session_with_permissions(tenant.session, tenant.org)
    assert checked.error.code == ErrorCode.SESSION_NOT_FOUND


async def _permission_asked(tenant: Tenant) -> None:
    checked = await tenant.gateway.validate_session_with_permissions(tenant.session, tenant.org)
    # No names read past the store's own checks: each permission is asked of them.
    assert checked.unwrap().permissions is None
    denied = await tenant.gateway.check_permission(tenant.user_id, "docs:write", tenant.org)
    assert denied.unwrap() is False


async def _login_asked(tenant: Tenant) -> None:
    assert tenant.store.opened == 1  # the login's session came from the subclass
    checked = await tenant.gateway.validate_session(tenant.session, tenant.org)
    assert checked.unwrap().id == tenant.user_id


async def _agent_refused(tenant: Tenant) -> None:
    validated = await tenant.gateway.validate_delegation_token(tenant.delegation)
    assert validated.error.code == ErrorCode.AGENT_SUSPENDED
    issued = await tenant.gateway.delegate_to_agent(tenant.session, tenant.agent.id, TASK, DOCS)
    assert issued.error.code == ErrorCode.AGENT_SUSPENDED


async def _sponsor_refused(tenant: Tenant) -> None:
    issued = await tenant.gateway.delegate_to_agent(tenant.session, tenant.agent.id, TASK, DOCS)
    assert issued.error.code == ErrorCode.PERMISSION_DENIED
    assert "no longer stands behind it" in issued.error.message


async def _key_refused(tenant: Tenant) -> None:
    checked = await tenant.gateway.validate_api_key_with_proof(
        tenant.key, http_method="GET", http_uri="https://api.example.com/docs"
    )
    assert checked.error.code == ErrorCode.API_KEY_INVALID


Override = Callable[..., Awaitable[Any]]
ROWS: list[tuple[str, str, Override, Callable[[Tenant], Awaitable[None]]]] = [
    ("session-with-permissions", "validate_session", _no_session, _session_refused),
    ("session-with-permissions", "check_permission", _denied, _permission_asked),
    ("session-with-permissions", "get_user_permissions", _no_permissions, _permission_asked),
    ("login-session", "create_session", _counted_session, _login_asked),
    ("several-agents", "get_agent", _suspended, _agent_refused),
    ("chain-state", "get_user_by_id", _deactivated, _sponsor_refused),
    ("api-key-for-proof", "validate_api_key", _no_key, _key_refused),
]


@pytest.mark.parametrize(
    ("method", "override", "check"),
    [row[1:] for row in ROWS],
    ids=[f"{road}:{method}" for road, method, *_ in ROWS],
)
async def test_a_fast_road_gives_way_to_the_method_a_subclass_overrides(
    native_provider_of: Callable[..., Any],
    method: str,
    override: Override,
    check: Callable[[Tenant], Awaitable[None]],
) -> None:
    subclass = type(f"Own_{method}", (NativeProvider,), {method: override, "own": False})
    store = native_provider_of(subclass)
    store.opened = 0
    tenant = await _tenant(store)
    store.own = True
    await check(tenant)
