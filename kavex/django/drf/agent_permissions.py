"""REST framework permissions for agents admitted by ``KavexAgentAuthentication``: a
delegated scope, a delegation chain, an agent type or a resource constraint.

Usage::

    permission_classes = [HasAgentScope.with_scope("docs:read")]
"""

from __future__ import annotations

from typing import Any

from kavex.core.scopes import is_permitted
from kavex.core.types.agent import AgentType
from kavex.core.types.delegation import DelegationToken
from kavex.django.drf._framework import rest_framework_module
from kavex.django.drf.agent_authentication import KavexAgentUser

_permissions = rest_framework_module("permissions")

__all__ = ["HasAgentScope", "HasAgentType", "HasDelegationChain", "HasResourceConstraint"]

_BasePermission: Any = _permissions.BasePermission


def _configured(base: type, prefix: str, suffix: str, **attributes: Any) -> type:
    """A new subclass of ``base`` named ``prefix`` + "_" + ``suffix`` (the same name whichever
    subclass the factory is called on), carrying ``attributes``; one per call, nothing cached."""
    return type(f"{prefix}_{suffix}", (base,), {"__module__": __name__, **attributes})


class HasAgentScope(_BasePermission):
    """DRF permission: require agent to have a specific delegation scope.

    Usage: ``permission_classes = [HasAgentScope.with_scope("docs:read")]``
    """

    message = "Agent scope required."
    scope: str = ""

    def has_permission(self, request: Any, view: Any) -> bool:
        token = request.auth
        if not isinstance(token, DelegationToken):
            return False
        return is_permitted(token.chain.effective_scopes(), self.scope)

    @classmethod
    def with_scope(cls, scope: str) -> type:
        """Factory method to create permission with a specific scope."""
        return _configured(cls, "HasAgentScope", scope, scope=scope)


class HasDelegationChain(_BasePermission):
    """DRF permission: require a valid delegation chain (agent-only endpoint)."""

    message = "Delegation chain required."

    def has_permission(self, request: Any, view: Any) -> bool:
        return isinstance(request.auth, DelegationToken)


class HasAgentType(_BasePermission):
    """DRF permission: require agent to be of a specific type.

    Usage: ``permission_classes = [HasAgentType.with_type(AgentType.ORCHESTRATOR)]``
    """

    message = "Agent type required."
    agent_type: AgentType | None = None

    def has_permission(self, request: Any, view: Any) -> bool:
        user = request.user
        if not isinstance(user, KavexAgentUser):
            return False
        return bool(user.agent.agent_type == self.agent_type)

    @classmethod
    def with_type(cls, agent_type: AgentType) -> type:
        """Factory method to create permission with a specific agent type."""
        return _configured(cls, "HasAgentType", agent_type.value, agent_type=agent_type)


class HasResourceConstraint(_BasePermission):
    """DRF permission: require a specific resource constraint on the delegation token.

    Usage: ``permission_classes = [HasResourceConstraint.with_constraint("tenant_id", "acme")]``
    """

    message = "Resource constraint required."
    constraint_key: str = ""
    constraint_value: Any = None

    def has_permission(self, request: Any, view: Any) -> bool:
        token = request.auth
        if not isinstance(token, DelegationToken):
            return False
        constraints = token.scope.resource_constraints
        if self.constraint_key not in constraints:
            return False
        return bool(constraints[self.constraint_key] == self.constraint_value)

    @classmethod
    def with_constraint(cls, key: str, value: Any) -> type:
        """Factory method to create permission with a specific constraint."""
        return _configured(
            cls, "HasResourceConstraint", key, constraint_key=key, constraint_value=value
        )
