"""The agent and delegation dependencies and guards, over the module-level configuration.

The guards and dependencies of one request share one check of its delegation token (a check
costs agent look-ups).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from fastapi import Request

from kavex.core.agent_refusals import constraint_refusal, scope_refusal
from kavex.core.authorization_header import DELEGATION_TOKEN_HEADER
from kavex.core.exceptions import AuthenticationError, PermissionDeniedError
from kavex.core.missing_slot import missing_slot
from kavex.core.organization_bounds import delegation_organization_refusal
from kavex.core.refusal_reasons import public_reason
from kavex.core.request_checks import agent_key
from kavex.core.scopes import is_permitted
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.delegation import ConstraintValue, DelegationChain, DelegationToken
from kavex.core.unavailability import outage_named_by
from kavex.fastapi._configuration import (
    _Dependency,
    audit_permission_denied,
    get_default_organization_id,
    get_iam_gateway,
    logger,
    resolve_organization,
)
from kavex.fastapi.session_check import (
    NO_REQUEST,
    credential_from_the_request,
    credential_header,
    once_per_request,
    validated_delegation,
)

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway

_NO_DELEGATION_TOKEN_MSG = "No delegation token provided (X-Delegation-Token header)"


async def _validated_delegation(
    x_delegation_token: str | None, request: Request | None, organization_id: str | None
) -> tuple[IAMGateway, DelegationToken]:
    """The checked delegation token, held to the request's organisation (the explicit one,
    else the default); the guards and dependencies of one request share one check (a check
    costs agent look-ups)."""
    gateway = get_iam_gateway()
    x_delegation_token = credential_header(request, DELEGATION_TOKEN_HEADER, x_delegation_token)
    # Only absence is missing: an empty value goes to the gateway and is refused there.
    if x_delegation_token is None:
        raise AuthenticationError(_NO_DELEGATION_TOKEN_MSG)
    result = await validated_delegation(request, gateway, x_delegation_token)
    if result.is_err:
        raise AuthenticationError(public_reason(result.error, logger))
    token = result.value
    requested = resolve_organization(organization_id, get_default_organization_id())
    chain_organization = token.chain.organization_id
    denial = delegation_organization_refusal(chain_organization, requested)
    if denial is not None:
        audit_permission_denied(token.agent_id, f"organization:{requested}", chain_organization)
        raise PermissionDeniedError(denial)
    return gateway, token


@credential_from_the_request("x_delegation_token", DELEGATION_TOKEN_HEADER)
async def get_delegation_token(
    x_delegation_token: str | None = None,
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> DelegationToken:
    """The request's delegation token, checked with every link of its chain."""
    _, token = await _validated_delegation(x_delegation_token, request, organization_id)
    return token


@credential_from_the_request("x_delegation_token", DELEGATION_TOKEN_HEADER)
async def get_delegation_chain(
    x_delegation_token: str | None = None,
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> DelegationChain:
    """The delegation chain of the request's delegation token."""
    token = await get_delegation_token(x_delegation_token, organization_id, request=request)
    return token.chain


@credential_from_the_request("x_delegation_token", DELEGATION_TOKEN_HEADER)
async def get_current_agent(
    x_delegation_token: str | None = None,
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> AgentIdentity:
    """The agent the request's delegation token (``X-Delegation-Token``) was issued to."""
    gateway, token = await _validated_delegation(x_delegation_token, request, organization_id)
    provider = gateway.agent_provider
    if provider is None:
        # Refused as the gateway's own check of the token refuses it without the provider.
        missing = missing_slot("agent_provider", "reading a delegation token's agent")
        raise AuthenticationError(missing.message)
    # The record the token's check read on this request, else a look-up of its own.
    agent = await once_per_request(
        request,
        gateway,
        agent_key(token.agent_id),
        lambda: outage_named_by("agent_provider", provider.get_agent(token.agent_id)),
    )
    if agent is None:
        raise AuthenticationError(f"Agent '{token.agent_id}' not found")
    if not agent.is_active:
        raise AuthenticationError(f"Agent '{token.agent_id}' is {agent.status.value}")
    return agent


def _delegation_guard(check: Callable[[DelegationToken], Any]) -> _Dependency:
    """A new guard that validates the request's delegation token, holds it to the request's
    organisation and answers ``check`` of it."""

    @credential_from_the_request("x_delegation_token", DELEGATION_TOKEN_HEADER)
    async def _dependency(
        x_delegation_token: str | None = None,
        organization_id: str | None = None,
        *,
        request: Request = NO_REQUEST,
    ) -> Any:
        _, token = await _validated_delegation(x_delegation_token, request, organization_id)
        return check(token)

    return _dependency


def require_agent_scope(scope: str) -> _Dependency:
    """A guard that admits a delegation whose chain's effective scopes permit ``scope`` (403
    otherwise)."""

    def check(token: DelegationToken) -> None:
        effective = token.chain.effective_scopes()
        if is_permitted(effective, scope):
            return
        # A chain without links has no leaf to name; the token's agent is the actor then.
        links = token.chain.links
        actor = links[-1].principal_id if links else token.agent_id
        audit_permission_denied(actor, f"scope:{scope}")
        raise PermissionDeniedError(scope_refusal(scope, effective, as_set=True), permission=scope)

    return _delegation_guard(check)


def require_delegation_chain() -> _Dependency:
    """A guard that admits a request with a valid delegation token."""
    return _delegation_guard(lambda token: token.chain)


def require_resource_constraint(key: str, expected_value: ConstraintValue) -> _Dependency:
    """A guard that admits a delegation whose resource constraint ``key`` allows ``expected_value``
    (403 otherwise)."""

    def check(token: DelegationToken) -> None:
        refused = constraint_refusal(
            token.scope.resource_constraints,
            key,
            expected_value,
            missing_tail="required but not present in delegation token.",
        )
        if refused is not None:
            raise PermissionDeniedError(refused, permission=f"constraint:{key}")

    return _delegation_guard(check)
