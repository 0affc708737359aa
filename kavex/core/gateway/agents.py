"""Agents and delegation: agents registered, listed and their status changed (audited),
principal tokens minted, delegation tokens issued and checked against the live chain, and
the key that signs them."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import ConfigurationError, ValidationError
from kavex.core.gateway.failures import _answers_outage
from kavex.core.gateway.sessions import _is_dpop_bound, _SessionsMixin
from kavex.core.missing_slot import missing_slot
from kavex.core.protocols.capabilities import (
    SupportsChainState,
    SupportsGetAgents,
    SupportsUserStanding,
    takes_road,
)
from kavex.core.text_arguments import checks_text_arguments, empty_is_unfiltered
from kavex.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_agent_registered_event,
    create_delegation_created_event,
)
from kavex.core.types.result import Error, ErrorCode, Result
from kavex.core.unavailability import outage_named_by

if TYPE_CHECKING:
    from kavex.core.delegation.liveness import LivenessProviders
    from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
    from kavex.core.types.delegation import (
        CheckedDelegation,
        DelegationScope,
        DelegationToken,
        TaskContext,
    )
    from kavex.core.types.dpop import DPoPProofClaims

_ERR_BOUND_PRINCIPAL = (
    "The principal token is bound to a DPoP key: a delegation from it needs the request's "
    "DPoP proof of that key. Send the token under the DPoP scheme with a DPoP proof, and "
    "pass the proof's checked claims to delegate_to_agent as dpop_proof."
)

# Audit event of a refused delegation, by the provider's error code.
_ERROR_TO_EVENT: dict[ErrorCode, AuditEventType] = {
    ErrorCode.SCOPE_ESCALATION_DENIED: AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
    ErrorCode.DELEGATION_DEPTH_EXCEEDED: AuditEventType.DELEGATION_DEPTH_EXCEEDED,
    ErrorCode.RESOURCE_CONSTRAINT_VIOLATION: AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED,
}


def _unverified_claims(token: str) -> dict[str, Any] | None:
    """The claims of a JWT, read without checking its signature (only to route it: the
    provider that owns the token checks it); none for anything that is no JWT."""
    # Loaded here: only the check of a principal session needs the JWT library here.
    import jwt

    if isinstance(token, str) and not token.isascii():
        return None  # no JWT; the library would fail encoding a lone surrogate
    try:
        claims = jwt.decode(token, options={"verify_signature": False})
    except jwt.PyJWTError:
        return None  # an opaque token carries no claims we can read
    return claims if isinstance(claims, dict) else None


def _is_session_token(claims: dict[str, Any]) -> bool:
    """Whether the claims are a session's access token."""
    from kavex.core.delegation.principal_tokens import is_session_claims

    return is_session_claims(claims)


@checks_text_arguments
class _AgentsMixin(_SessionsMixin):
    """Agents and the delegation tokens they act with; a chain may begin from a session,
    which must still be live."""

    @_answers_outage("agent_provider")
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "registering agents"))
        result = await self._agent_provider.register_agent(registration)
        if result.is_ok and self._audit_handlers:
            agent = result.value
            self._emit_audit_event(
                create_agent_registered_event(
                    agent_id=agent.id,
                    agent_name=agent.name,
                    owner_user_id=agent.owner_user_id,
                    organization_id=agent.operator_org_id,
                )
            )
        return result

    async def _ended_principal_session(
        self, principal_token: str, dpop_proof: DPoPProofClaims | None
    ) -> Error | None:
        """Why a user's session token may not start a chain, or none.

        Its signature outlives a logout, so a session token delegates only while the session
        provider still accepts it; one bound to a DPoP key only with the checked proof of the
        request that presented it, of that key. Other principal tokens are the agent
        provider's to check.
        """
        claims = _unverified_claims(principal_token)
        if claims is None or not _is_session_token(claims) or self._session_provider is None:
            return None
        organization_id = claims.get("org_id")
        if not isinstance(organization_id, str):
            return Error(
                code=ErrorCode.DELEGATION_TOKEN_INVALID,
                message="Invalid principal token: the session names no organisation.",
            )
        if dpop_proof is not None and _is_dpop_bound(principal_token):
            session = await self.validate_session_with_proof(
                principal_token, organization_id, dpop_proof
            )
        else:
            session = await self.validate_session(principal_token, organization_id)
        if session.is_ok:
            return None
        if session.error.code == ErrorCode.DPOP_REQUIRED:
            return Error(code=ErrorCode.DPOP_REQUIRED, message=_ERR_BOUND_PRINCIPAL)
        return session.error

    @_answers_outage("agent_provider")
    async def delegate_to_agent(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
        dpop_proof: DPoPProofClaims | None = None,
    ) -> Result[DelegationToken]:
        """Hand a task to an agent: a delegation token derived from ``principal_token``.

        A session token bound to a DPoP key starts a chain only with ``dpop_proof``: the
        claims of the proof that the request presenting the token carried, as its check
        gave them (``kavex.fastapi.get_dpop_proof``, the Django request's
        ``kavex_dpop_proof``); the proof's key must be the token's."""
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "creating delegation tokens"))
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        ended = await self._ended_principal_session(principal_token, dpop_proof)
        if ended is not None:
            return Result.err(ended)
        result = await self._agent_provider.create_delegation_token(
            principal_token=principal_token,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            resource_constraint_validator=self._resource_constraint_validator,
            principal_scope=principal_scope,
            agent=agent,
        )
        if result.is_ok:
            # A chain whose organisation, root user or root session has ended hands nothing on.
            ended_root = await self._ended_chain_root(result.value)
            if ended_root is not None:
                result = Result.err(ended_root)
        if not self._audit_handlers:
            return result
        if result.is_ok:
            links = result.value.chain.links
            delegator = links[-2].principal_id if len(links) >= 2 else "unknown"
            self._emit_audit_event(
                create_delegation_created_event(
                    principal_id=delegator, agent_id=agent_id, task_id=task.id, scopes=scope.scopes
                )
            )
        else:
            error = result.error
            self._emit_audit_event(
                AuditEvent(
                    event_type=_ERROR_TO_EVENT.get(error.code, AuditEventType.DELEGATION_DENIED),
                    severity=AuditSeverity.WARNING,
                    resource_id=agent_id,
                    error_code=error.code.value,
                    message=f"Delegation denied: {error.message}",
                    details={"agent_id": agent_id, "task_id": task.id},
                )
            )
        return result

    def mint_principal_jwt(
        self,
        sub: str,
        ttl_seconds: int = 60,
        extra_claims: dict[str, Any] | None = None,
        organization_id: str | None = None,
    ) -> Result[str]:
        """A short-lived principal token for ``sub`` to start a delegation chain with; with
        ``organization_id`` ("org_id" in the token) the chain stays within that organisation,
        without one it reaches no agent of an organisation. ``sub`` names a user unless it
        begins "service:" or "integration:": a user's chain ends when that user is deleted,
        deactivated or no longer at home in the organisation."""
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        from kavex.core.delegation.principal_tokens import mint_principal_jwt

        try:
            token = mint_principal_jwt(
                sub=sub,
                secret_key=secret_key,
                ttl_seconds=ttl_seconds,
                extra_claims=extra_claims,
                organization_id=organization_id,
            )
        except ValidationError as exc:
            return Result.err_from_code(ErrorCode.VALIDATION_ERROR, exc.message)
        return Result.ok(token)

    @_answers_outage("agent_provider")
    async def validate_delegation_token(self, token: str) -> Result[DelegationToken]:
        """Check a delegation token, that every agent of its chain is still active in the
        registry as the registration it was issued to, that its organisation is active, that
        neither its root user nor the session it began from has ended, and that each agent's
        sponsor still stands behind it. The token comes back with each agent's scopes within
        that agent's ceiling as registered now."""
        checked = await self._checked_delegation(token)
        return checked.map(lambda found: found.token)

    @_answers_outage("agent_provider")
    async def validate_delegation_token_with_agents(self, token: str) -> Result[CheckedDelegation]:
        """``validate_delegation_token``'s answer with the registry's records of the agents
        its check read (every agent of the chain and the token's holder): what a request
        needs to know of its agent, without reading it again. Where
        ``validate_delegation_token`` was replaced (in a class of the application's or on the
        instance), it answers, and no agent records come with its answer."""
        if not self._own_road("validate_delegation_token_with_agents", "validate_delegation_token"):
            from kavex.core.types.delegation import CheckedDelegation

            plain = await self.validate_delegation_token(token)
            return plain.map(lambda found: CheckedDelegation(found, {}))
        return await self._checked_delegation(token)

    async def _checked_delegation(self, token: str) -> Result[CheckedDelegation]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "validating delegation tokens"))
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        decoded = await self._agent_provider.validate_delegation_token(token, secret_key)
        # Revocation and suspension must stop tokens already issued, not only new ones.
        result = (
            Result.err(decoded.error) if decoded.is_err else await self._live_chain(decoded.value)
        )
        if result.is_err and self._audit_handlers:
            error = result.error
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.DELEGATION_VALIDATION_FAILED,
                    severity=AuditSeverity.WARNING,
                    error_code=error.code.value,
                    message=f"Delegation token validation failed: {error.message}",
                )
            )
        return result

    async def _live_chain(self, checked: DelegationToken) -> Result[CheckedDelegation]:
        from kavex.core.delegation.ceilings import within_ceilings
        from kavex.core.delegation.liveness import ended_chain
        from kavex.core.types.delegation import CheckedDelegation

        agents, ended = await ended_chain(
            checked.chain, checked.agent_id, self._liveness_providers()
        )
        if ended is not None:
            return Result.err(ended)
        # A ceiling narrowed since issue takes back what lies above it.
        return Result.ok(CheckedDelegation(within_ceilings(checked, agents), agents))

    async def _ended_chain_root(self, token: DelegationToken) -> Error | None:
        """Why the organisation or the root of the token's chain admits it no more, or none."""
        from kavex.core.delegation.liveness import ended_chain_origin

        return await ended_chain_origin(token.chain, self._liveness_providers())

    def _liveness_providers(self) -> LivenessProviders:
        """The providers a chain's liveness is asked of, and the roads taken for this check."""
        from kavex.core.delegation.liveness import LivenessProviders

        return LivenessProviders(
            self._agent_provider,
            self._organization_provider or self._user_store,
            self._session_provider,
            self._user_store,
            agents_at_once=takes_road(self._agent_provider, SupportsGetAgents),
            chain_state=takes_road(self._chain_state_store, SupportsChainState),
            sponsors=self._agent_sponsors,
            user_standing=takes_road(self._user_store, SupportsUserStanding),
        )

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Revoke an agent for good (the kill switch)."""
        return await self._change_agent_status(
            "revoke_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REVOKED,
            AuditSeverity.WARNING,
            "revoked (kill switch)",
        )

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Stop an agent until it is reactivated."""
        return await self._change_agent_status(
            "suspend_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_SUSPENDED,
            AuditSeverity.WARNING,
            "suspended",
        )

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Make a suspended agent active again."""
        return await self._change_agent_status(
            "reactivate_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REACTIVATED,
            AuditSeverity.INFO,
            "reactivated",
        )

    @_answers_outage("agent_provider")
    async def _change_agent_status(
        self,
        operation: str,
        agent_id: str,
        organization_id: str | None,
        event_type: AuditEventType,
        severity: AuditSeverity,
        what_happened: str,
    ) -> Result[None]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "changing an agent's status"))
        result: Result[None] = await getattr(self._agent_provider, operation)(
            agent_id, organization_id
        )
        if result.is_ok and self._audit_handlers:
            self._emit_audit_event(
                AuditEvent(
                    event_type=event_type,
                    severity=severity,
                    resource_id=agent_id,
                    message=f"Agent {shown_text(agent_id)} {what_happened}",
                )
            )
        return result

    # The owner goes to the provider as given, and a provider may read an empty one as none
    # asked (Keycloak's does): one of the wrong type is refused here, never handed on empty.
    @empty_is_unfiltered("owner_user_id")
    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        if self._agent_provider is None:
            missing = missing_slot("agent_provider", "listing agents")
            raise ConfigurationError(missing.message, error_code=missing.code.value)
        return await outage_named_by(
            "agent_provider",
            self._agent_provider.list_agents(
                organization_id=organization_id,
                owner_user_id=owner_user_id,
                agent_type=agent_type,
                include_revoked=include_revoked,
            ),
        )
