"""A gateway over the in-memory providers, a server for real HTTP, and counting wrappers."""

from __future__ import annotations

import asyncio
import secrets
from dataclasses import dataclass, field
from typing import Any

from fastapi.testclient import TestClient
from starlette.testclient import WebSocketDenialResponse

from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier, KeyBindingMode
from kavex.core.types.delegation import DelegationScope, DelegationToken, TaskContext
from kavex.core.types.organization import Organization
from kavex.core.types.result import Result
from kavex.core.types.user import User
from tests.support.memory_providers import (
    MemoryAgentProvider,
    MemoryApiKeyProvider,
    MemoryDPoPProvider,
    MemorySessionProvider,
    RecordingAuditHandler,
)

ORG = "org-1"


def websocket_answer(client: TestClient, path: str, headers: dict[str, str]) -> Any:
    """The first JSON message of a WebSocket connection to ``path``, or the status of the
    answer that refused the connection."""
    try:
        with client.websocket_connect(path, headers=headers) as socket:
            return socket.receive_json()
    except WebSocketDenialResponse as refused:
        return refused.status_code


def run(coro: Any) -> Any:
    """Await ``coro`` from a plain test; the in-memory providers bind to no event loop."""
    return asyncio.run(coro)


SPONSOR = "owner-1"


class PermissionOracle:
    """A user store that answers ``check_permission`` from a table (or fails on request), and
    knows one user: the agents' sponsor, at home in ``ORG``."""

    def __init__(self) -> None:
        self.granted: set[tuple[str, str]] = set()
        self.calls: list[tuple[str, str, str]] = []

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        if (user_id, organization_id) != (SPONSOR, ORG):
            return None
        return User(id=SPONSOR, organization_id=ORG)

    async def check_permission(
        self, user_id: str, permission: str, organization_id: str, resource_id: str | None = None
    ) -> bool:
        self.calls.append((user_id, permission, organization_id))
        return (user_id, permission) in self.granted

    async def get_organization(self, organization_id: str) -> Organization | None:
        return None  # keeps no organisations: none is inactive


class CountingSessions(MemorySessionProvider):
    """Sessions that count how often they are checked, and raise ``fault`` when it is set."""

    def __init__(self) -> None:
        super().__init__()
        self.checks = 0
        self.fault: BaseException | None = None

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        self.checks += 1
        if self.fault is not None:
            raise self.fault
        return await super().validate_session(access_token, organization_id)


class FaultyApiKeys(MemoryApiKeyProvider):
    """API keys that count their validations and raise ``fault`` when it is set."""

    def __init__(self) -> None:
        super().__init__()
        self.checks = 0
        self.fault: BaseException | None = None

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        self.checks += 1
        if self.fault is not None:
            raise self.fault
        return await super().validate_api_key(key)


class FaultyAgents(MemoryAgentProvider):
    """Agents whose token checks raise ``fault`` when it is set."""

    def __init__(self) -> None:
        super().__init__()
        self.fault: BaseException | None = None

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        if self.fault is not None:
            raise self.fault
        return await super().validate_delegation_token(token, secret_key)


@dataclass
class Stack:
    """A gateway over in-memory providers, with handles on each of them."""

    sessions: CountingSessions = field(default_factory=CountingSessions)
    permissions: PermissionOracle = field(default_factory=PermissionOracle)
    api_keys: FaultyApiKeys = field(default_factory=FaultyApiKeys)
    agents: FaultyAgents = field(default_factory=FaultyAgents)
    dpop: MemoryDPoPProvider = field(default_factory=MemoryDPoPProvider)
    audit: RecordingAuditHandler = field(default_factory=RecordingAuditHandler)
    secret_key: str = field(default_factory=lambda: secrets.token_urlsafe(32))

    def set_fault(self, fault: BaseException | None) -> None:
        self.sessions.fault = self.api_keys.fault = self.agents.fault = fault

    def gateway(self, **without: bool) -> IAMGateway:
        """The gateway; ``without`` names slots to leave empty (``dpop_provider=True``)."""
        slots: dict[str, Any] = {
            "session_provider": self.sessions,
            "user_store": self.permissions,
            "api_key_provider": self.api_keys,
            "agent_provider": self.agents,
            "dpop_provider": self.dpop,
        }
        for name in without:
            slots[name] = None
        return IAMGateway(
            **slots,
            audit_config=AuditConfig(handlers=[self.audit]),
            secret_key=self.secret_key,
        )

    def token(self, user: User, organization_id: str = ORG, jkt: str | None = None) -> str:
        issued = run(self.sessions.create_session(user, organization_id, dpop_thumbprint=jkt))
        return str(issued.access_token)

    def api_key(
        self,
        tier: ApiKeyTier = ApiKeyTier.ORGANIZATION,
        scopes: list[str] | None = None,
        bound_jkt: str | None = None,
        user_id: str | None = None,
    ) -> str:
        organization = None if tier is ApiKeyTier.PLATFORM else ORG
        if tier is ApiKeyTier.PERSONAL and user_id is None:
            user_id = "key-owner"
        _, plain = run(
            self.api_keys.create_api_key(
                "test key",
                tier=tier,
                organization_id=organization,
                scopes=scopes,
                user_id=user_id,
                binding_mode=KeyBindingMode.DPOP if bound_jkt else KeyBindingMode.BEARER,
                bound_jkt=bound_jkt,
            )
        )
        return str(plain)

    def agent(self, allowed_scopes: list[str]) -> AgentIdentity:
        registration = AgentRegistration(
            name=f"agent-{secrets.token_hex(4)}",
            agent_type=AgentType.AUTONOMOUS,
            owner_user_id=SPONSOR,
            operator_org_id=ORG,
            allowed_scopes=allowed_scopes,
        )
        return run(self.agents.register_agent(registration)).value

    def delegation_token(
        self,
        agent: AgentIdentity,
        scopes: list[str],
        constraints: dict[str, Any] | None = None,
    ) -> str:
        gateway = self.gateway()
        principal = gateway.mint_principal_jwt(SPONSOR).value
        scope = DelegationScope(scopes=scopes, resource_constraints=constraints or {})
        task = TaskContext(id="task-1", purpose="testing")
        result = run(gateway.delegate_to_agent(principal, agent.id, task, scope))
        return str(result.value.token)


def user(**fields: Any) -> User:
    fields.setdefault("id", f"user-{secrets.token_hex(4)}")
    fields.setdefault("organization_id", ORG)
    return User(**fields)
