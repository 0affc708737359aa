"""The contract of providers that manage agent identities and their delegation tokens."""

from __future__ import annotations

from typing import TYPE_CHECKING, Protocol, runtime_checkable

from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from kavex.core.types.delegation import DelegationScope, DelegationToken, TaskContext
from kavex.core.types.result import Result

if TYPE_CHECKING:
    from kavex.core.delegation.constraints import ResourceConstraintValidator

__all__ = ["AgentProvider"]


@runtime_checkable
class AgentProvider(Protocol):
    """Registers agents, moves them through their lifecycle and issues delegation tokens.

    Delegation tokens are signed with the caller's secret key and checked without state, so any
    provider holding the same key checks any other's tokens. Expected failures are ``Result``
    errors; ``get_agent`` and ``list_agents`` answer a miss with none or an empty list.

    A provider may also offer ``get_agents(agent_ids)``: the agents of these ids that exist,
    by id, read at once (one round trip where the back end allows it). It is optional and no
    part of the instance check: the gateway uses it to read every agent of a delegation
    chain where it is offered, and reads them one by one through ``get_agent`` where not.
    """

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        """Store a new, active agent; ``AGENT_ALREADY_EXISTS`` or ``VALIDATION_ERROR``."""
        ...

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        """The agent, limited to that operator organisation when given; none on a miss."""
        ...

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Revoke the agent for good; ``AGENT_NOT_FOUND``."""
        ...

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Suspend the agent; ``AGENT_NOT_FOUND`` or ``AGENT_REVOKED``."""
        ...

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Make a suspended agent active again; ``AGENT_NOT_FOUND`` or ``AGENT_REVOKED``."""
        ...

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """The agents matching every filter given; revoked ones only on request."""
        ...

    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        """Let the agent act for the principal of ``principal_token`` on ``task``.

        Refusals keep their codes: ``SCOPE_ESCALATION_DENIED``, ``DELEGATION_DEPTH_EXCEEDED``,
        ``RESOURCE_CONSTRAINT_VIOLATION``, ``TASK_BINDING_VIOLATION``, the agent's status codes
        and the token codes. ``agent`` replaces the provider's own look-up; its ``id`` must be
        ``agent_id``.
        """
        ...

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        """Check signature and expiry without any look-up.

        ``DELEGATION_TOKEN_EXPIRED`` or ``DELEGATION_TOKEN_INVALID``.
        """
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
