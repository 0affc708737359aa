"""Middleware that recognises AI agents by the delegation token of ``X-Delegation-Token``.

It never refuses a request: it leaves ``kavex_delegation_token``, ``kavex_delegation_chain``
and ``kavex_agent`` on it, all three set together for a valid token of an existing, active
agent (looked up on every request by the token's check, so a revoked agent is refused at
once) whose chain belongs to the request's organisation, else all None. A token of another organisation's chain, or of
an inactive organisation, is noted on the request, and the agent guards answer it with 403 or
401 saying so.
"""

from __future__ import annotations

import logging
from collections.abc import Awaitable
from typing import TYPE_CHECKING

from kavex.core.exceptions import PermissionDeniedError
from kavex.django._checks import agent_check, checked, delegation_check
from kavex.django._guards import delegation_organization_denial
from kavex.django._refusals import Credential, record_refusal, refusal_of
from kavex.django.conf import get_iam_gateway
from kavex.django.headers import delegation_token_from_request
from kavex.django.middleware import _CredentialMiddleware

if TYPE_CHECKING:
    from django.http import HttpRequest

    from kavex.core.gateway import IAMGateway
    from kavex.core.types.agent import AgentIdentity
    from kavex.core.types.delegation import DelegationToken

__all__ = ["DELEGATION_TOKEN_HEADER", "KavexAgentMiddleware"]

DELEGATION_TOKEN_HEADER = "HTTP_X_DELEGATION_TOKEN"

_Admitted = tuple["DelegationToken", "AgentIdentity"] | None


async def _admitted_agent(request: HttpRequest, gateway: IAMGateway, token: str) -> _Admitted:
    """The validated token and its active agent, or None."""
    validated = await checked(request, delegation_check(request, gateway, token))
    if not validated.is_ok:
        record_refusal(request, Credential.DELEGATION, refusal_of(validated.error))
        return None
    denial = delegation_organization_denial(request, validated.value)
    if denial is not None:
        record_refusal(request, Credential.DELEGATION, PermissionDeniedError(denial))
        return None
    if gateway.agent_provider is None:
        return None
    agent = await checked(request, agent_check(gateway, validated.value.agent_id))
    if agent is None or not agent.is_active:
        return None
    return validated.value, agent


class KavexAgentMiddleware(_CredentialMiddleware[str, _Admitted]):
    """Sets the delegation attributes of an agent's request; never refuses one."""

    _logger = logging.getLogger(__name__)
    _credential = Credential.DELEGATION
    _expected_failure = "Kavex agent authentication failed: %s"
    _unexpected_failure = "Unexpected error during Kavex agent authentication: %s"

    _authenticate_agent_sync = _CredentialMiddleware._authenticate_sync
    _authenticate_agent_async = _CredentialMiddleware._authenticate_async

    def _start(self, request: HttpRequest) -> str | None:
        request.kavex_agent = None
        request.kavex_delegation_chain = None
        request.kavex_delegation_token = None
        record_refusal(request, Credential.DELEGATION, None)
        return delegation_token_from_request(request)

    def _check(self, request: HttpRequest, presented: str) -> Awaitable[_Admitted]:
        return _admitted_agent(request, get_iam_gateway(), presented)

    def _finish(self, request: HttpRequest, presented: str, checked: _Admitted) -> None:
        if checked is not None:
            token, agent = checked
            request.kavex_delegation_token = token
            request.kavex_delegation_chain = token.chain
            request.kavex_agent = agent
