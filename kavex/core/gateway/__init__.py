"""``IAMGateway``: the one object through which an application reaches its identity back ends.

The gateway holds up to nine providers, one per protocol slot, routes every operation to the
right one, answers with ``Result`` values and hands audit events to its handlers. It keeps no
data of its own; every field is set once by the constructor.

Each section of its work is a module of this package: ``construction`` (the typed slots and
the state every section shares; the named constructors are the class's own, below),
``login`` (and ``identities``, the local user of an outside identity), ``sessions``,
``api_keys``, ``users`` (and their permissions), ``agents`` (and delegation), ``lifecycle``;
``audit`` holds the audit settings and ``failures`` the answer to a provider's exception.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from kavex.core.gateway.agents import _AgentsMixin
from kavex.core.gateway.api_keys import _ApiKeysMixin
from kavex.core.gateway.audit import AuditConfig
from kavex.core.gateway.lifecycle import _LifecycleMixin
from kavex.core.gateway.login import _LoginMixin
from kavex.core.gateway.sessions import _SessionsMixin
from kavex.core.gateway.users import _UsersMixin

if TYPE_CHECKING:
    from kavex.core.delegation.constraints import ResourceConstraintValidator
    from kavex.core.protocols import FullstackProvider
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.api_key import ApiKeyProvider
    from kavex.core.protocols.dpop import DPoPProvider

__all__ = ["AuditConfig", "IAMGateway"]


# Delegation builds on sessions, so its section comes before theirs in the order of bases.
class IAMGateway(
    _LoginMixin, _AgentsMixin, _SessionsMixin, _ApiKeysMixin, _UsersMixin, _LifecycleMixin
):
    """Routes identity and access operations to the configured providers."""

    @classmethod
    def from_fullstack_provider(
        cls,
        provider: FullstackProvider,
        enable_jit_provisioning: bool = False,
        dpop_provider: DPoPProvider | None = None,
    ) -> IAMGateway:
        """A gateway whose authentication, session, user and organisation slots hold one
        provider; its agent and partner capabilities are taken when it has them."""
        from kavex.core.protocols.agent import AgentProvider
        from kavex.core.protocols.partner_registry import PartnerRegistryProvider

        def capability(member: str, protocol: type) -> Any:
            nested = getattr(provider, member, None)
            if nested is not None:
                return nested
            return provider if isinstance(provider, protocol) else None

        return cls(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
            api_key_provider=getattr(provider, "api_key_provider", None),
            dpop_provider=dpop_provider,
            agent_provider=capability("agent_provider", AgentProvider),
            partner_registry=capability("partner_registry", PartnerRegistryProvider),
            enable_jit_provisioning=enable_jit_provisioning,
        )

    @classmethod
    def for_service_auth(cls, api_key_provider: ApiKeyProvider) -> IAMGateway:
        """A gateway for service-to-service calls authenticated by API keys alone."""
        return cls(api_key_provider=api_key_provider)

    @classmethod
    def for_agent_auth(
        cls,
        agent_provider: AgentProvider,
        secret_key: str,
        api_key_provider: ApiKeyProvider | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> IAMGateway:
        """A gateway for a back end that checks delegation tokens, and possibly API keys."""
        return cls(
            agent_provider=agent_provider,
            api_key_provider=api_key_provider,
            secret_key=secret_key,
            resource_constraint_validator=resource_constraint_validator,
        )
