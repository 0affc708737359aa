"""Agents: autonomous principals that act inside a delegation chain rooted in a human."""

from __future__ import annotations

import re
from datetime import datetime
from enum import Enum
from typing import Any

from pydantic import BaseModel, Field

from kavex.core.scopes import scope_within

__all__ = ["AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration", "agent_name_slug"]

_REMOVED_FROM_SLUG = re.compile(r"[^\w\s-]")
_SLUG_SEPARATORS = re.compile(r"[-\s]+")


class AgentType(str, Enum):
    """The kind of agent, by its role in delegation chains."""

    ORCHESTRATOR = "orchestrator"
    WORKER = "worker"
    TOOL = "tool"
    AUTONOMOUS = "autonomous"


class AgentStatus(str, Enum):
    """An agent's lifecycle status; revocation is permanent."""

    ACTIVE = "active"
    SUSPENDED = "suspended"
    REVOKED = "revoked"


class AgentIdentity(BaseModel):
    """A registered agent as the agent providers return it."""

    id: str
    name: str
    agent_type: AgentType
    model: str | None = None
    owner_user_id: str
    operator_org_id: str
    status: AgentStatus = AgentStatus.ACTIVE
    max_delegation_depth: int = 3
    allowed_scopes: list[str] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)
    created_at: datetime | None = None
    updated_at: datetime | None = None
    revoked_at: datetime | None = None

    @property
    def is_active(self) -> bool:
        return self.status == AgentStatus.ACTIVE

    def has_scope(self, scope: str) -> bool:
        """Whether the agent's scope ceiling covers ``scope``: every concrete scope ``scope``
        reaches lies within it, the rule a delegated token's scopes are held to when it is
        checked, so what is issued is what validates ("*:*" covers neither "docs:*" nor
        "*:read")."""
        return scope_within(scope, self.allowed_scopes)

    def has_any_scope(self, scopes: list[str]) -> bool:
        """Whether the agent holds at least one of ``scopes``."""
        return any(self.has_scope(scope) for scope in scopes)


class AgentRegistration(BaseModel):
    """The input of an agent registration; the provider supplies identifier and status."""

    name: str
    agent_type: AgentType
    model: str | None = None
    owner_user_id: str
    operator_org_id: str
    max_delegation_depth: int = 3
    allowed_scopes: list[str] = Field(default_factory=list)
    metadata: dict[str, Any] = Field(default_factory=dict)


def agent_name_slug(name: str) -> str:
    """The part of an agent's identifier made from its name: lower case, word characters and
    hyphens, each run of spaces and hyphens one hyphen."""
    slug = _REMOVED_FROM_SLUG.sub("", name.lower().strip())
    return _SLUG_SEPARATORS.sub("-", slug)
