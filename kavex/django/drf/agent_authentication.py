"""REST framework authentication of AI agents by the delegation token of
``X-Delegation-Token``: the agent becomes ``request.user``, the token ``request.auth``."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from kavex.core.exceptions import AuthenticationError, ConfigurationError
from kavex.core.refusal_reasons import public_reason
from kavex.django._checks import agent_check, checked_now, delegation_check
from kavex.django._guards import delegation_organization_denial
from kavex.django.conf import get_iam_gateway
from kavex.django.drf._framework import rest_framework_module
from kavex.django.drf.authentication import presented, server_fault_answer
from kavex.django.headers import delegation_token_from_request

if TYPE_CHECKING:
    from kavex.core.types.agent import AgentIdentity
    from kavex.core.types.delegation import DelegationChain, DelegationToken

_authentication = rest_framework_module("authentication")
_exceptions = rest_framework_module("exceptions")

__all__ = ["KavexAgentAuthentication", "KavexAgentUser"]

logger = logging.getLogger(__name__)


class KavexAgentUser:
    """``request.user`` of an admitted agent; other attributes read through to the agent."""

    def __init__(self, agent: AgentIdentity, delegation_token: DelegationToken) -> None:
        self._agent = agent
        self._delegation_token = delegation_token

    def __getattr__(self, name: str) -> Any:
        # Reached only for names the wrapper lacks; reading _agent this way cannot recurse.
        return getattr(object.__getattribute__(self, "_agent"), name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False

    @property
    def agent(self) -> AgentIdentity:
        return self._agent

    @property
    def delegation_token(self) -> DelegationToken:
        return self._delegation_token

    @property
    def chain(self) -> DelegationChain:
        return self._delegation_token.chain

    @property
    def acting_for(self) -> str | None:
        """The principal that started the delegation; None for a chain without links."""
        links = self._delegation_token.chain.links
        return links[0].principal_id if links else None


class KavexAgentAuthentication(_authentication.BaseAuthentication):  # type: ignore[name-defined]
    """Admits a request whose delegation token is valid and whose agent exists and is active;
    a request without the header is left to the view's other authentication classes.

    A token whose chain began in another organisation than the request's (the one a middleware
    set, else the organisation header, else ``DEFAULT_ORGANIZATION_ID``) is refused with 403,
    as the view decorators refuse it."""

    keyword = "X-Delegation-Token"
    www_authenticate_realm = "delegation"

    def authenticate(self, request: Any) -> tuple[KavexAgentUser, DelegationToken] | None:
        raw = presented(delegation_token_from_request, request)
        if raw is None:
            return None
        failed = _exceptions.AuthenticationFailed
        try:
            gateway = get_iam_gateway()
            validated = checked_now(request, delegation_check(request, gateway, raw))
        except (ConfigurationError, AuthenticationError) as exc:
            raise failed(str(exc)) from exc
        except Exception as exc:
            raise server_fault_answer(
                exc, "Unexpected error during DRF agent authentication", logger
            ) from exc
        if validated.is_err:
            raise failed(public_reason(validated.error, logger))
        token = validated.value
        denial = delegation_organization_denial(request, token)
        if denial is not None:
            raise _exceptions.PermissionDenied(denial)
        agent = self._agent_of(request, gateway, token.agent_id)
        if agent is None:
            raise failed(f"Agent '{token.agent_id}' not found")
        if not agent.is_active:
            raise failed(f"Agent '{token.agent_id}' is {agent.status.value}")
        request.kavex_agent = agent
        request.kavex_delegation_token = token
        request.kavex_delegation_chain = token.chain
        return KavexAgentUser(agent, token), token

    @staticmethod
    def _agent_of(request: Any, gateway: Any, agent_id: str) -> AgentIdentity | None:
        if gateway.agent_provider is None:
            return None
        try:
            agent: AgentIdentity | None = checked_now(request, agent_check(gateway, agent_id))
            return agent
        except Exception as exc:
            raise server_fault_answer(
                exc, "Error looking up the delegation's agent", logger
            ) from exc

    def authenticate_header(self, request: Any) -> str:
        return self.keyword
