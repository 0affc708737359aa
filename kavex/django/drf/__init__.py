"""Django REST framework classes of the Kavex Django integration."""

from __future__ import annotations

from kavex.django.drf.agent_authentication import KavexAgentAuthentication, KavexAgentUser
from kavex.django.drf.agent_permissions import (
    HasAgentScope,
    HasAgentType,
    HasDelegationChain,
    HasResourceConstraint,
)

__all__ = [
    "HasAgentScope",
    "HasAgentType",
    "HasDelegationChain",
    "HasResourceConstraint",
    "KavexAgentAuthentication",
    "KavexAgentUser",
]
