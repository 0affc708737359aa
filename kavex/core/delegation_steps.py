"""The steps of issuing and reading a delegation token that every agent provider takes alike.

A provider resolves the principal and the receiving agent its own way; from the checks against
that agent on, an issue runs the same everywhere, and so does reading a token back.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping, Sequence
from datetime import datetime, timedelta, timezone
from typing import Any

from kavex.core.delegation_utils import (
    decode_delegation_jwt,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from kavex.core.exceptions import InvalidTokenError
from kavex.core.organization_bounds import serves_organization
from kavex.core.scope_subset import scopes_not_within
from kavex.core.types.agent import AgentIdentity, AgentStatus
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.expiry import as_utc_if_naive
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "DelegationEncoder",
    "chain_agent_ids",
    "choose_delegation_target",
    "encode_task_delegation_jwt",
    "issue_delegation",
    "read_delegation_token",
    "refuse_agent_of_another_organization",
    "refuse_inactive_agent",
    "refuse_inactive_chain",
    "refuse_unsponsored_chain",
    "scopes_within_ceiling",
    "sponsor_organization",
    "within_ceilings",
]

# What a token signed with the right key may still hold in a malformed claim.
# InvalidTokenError is the claim parsers' own refusal of a chain or scope of the wrong shape.
_MALFORMED_CLAIM_ERRORS: tuple[type[Exception], ...] = (
    InvalidTokenError,
    LookupError,
    TypeError,
    ValueError,
    OverflowError,
    OSError,
)

# Signs a new chain: chain, scope, task, agent id, secret key and expiry, in this order.
DelegationEncoder = Callable[
    [DelegationChain, DelegationScope, TaskContext, str, str, datetime], str
]


def refuse_inactive_agent(
    agent: AgentIdentity, agent_id: str, role: str = "Agent"
) -> Result[AgentIdentity]:
    """The agent unless it is revoked or suspended; ``role`` names it in the message."""
    if agent.status == AgentStatus.REVOKED:
        return Result.err_from_code(
            ErrorCode.AGENT_REVOKED, f"{role} '{agent_id}' has been revoked."
        )
    if agent.status == AgentStatus.SUSPENDED:
        return Result.err_from_code(ErrorCode.AGENT_SUSPENDED, f"{role} '{agent_id}' is suspended.")
    return Result.ok(agent)


def chain_agent_ids(chain: DelegationChain, holder_id: str | None = None) -> list[str]:
    """Every agent of the chain, and the holder of its token when given, each once and in
    chain order: what must all still be active for the chain to act."""
    ids = [link.principal_id for link in chain.links if link.principal_type == PrincipalType.AGENT]
    if holder_id:
        ids.append(holder_id)
    return list(dict.fromkeys(ids))


def _registrations(chain: DelegationChain) -> dict[str, set[datetime]]:
    """The registrations the chain's agent links were issued to, by agent id."""
    found: dict[str, set[datetime]] = {}
    for link in chain.links:
        if link.principal_type == PrincipalType.AGENT and link.registered_at is not None:
            found.setdefault(link.principal_id, set()).add(as_utc_if_naive(link.registered_at))
    return found


def _is_registration(agent: AgentIdentity, registered_at: set[datetime]) -> bool:
    """Whether the registry's ``agent`` is the registration of every mark in
    ``registered_at`` (an agent record without a registration time is none of them)."""
    created = agent.created_at
    return created is not None and registered_at <= {as_utc_if_naive(created)}


def refuse_inactive_chain(
    chain: DelegationChain, holder_id: str | None, agents: Mapping[str, AgentIdentity]
) -> Result[None]:
    """Refuse a chain of which any agent (``agents`` holds those the registry found) is
    missing, registered anew since its link was issued, revoked or suspended: ending one
    agent ends all it handed on, and a later registration under the same id holds none of
    an earlier one's tokens."""
    registrations = _registrations(chain)
    for agent_id in chain_agent_ids(chain, holder_id):
        role = "Agent" if agent_id == holder_id else "Delegating agent"
        found = agents.get(agent_id)
        if found is None:
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"{role} not found: {agent_id}")
        issued_to = registrations.get(agent_id)
        if issued_to is not None and not _is_registration(found, issued_to):
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND,
                f"{role} '{agent_id}' of this token is no longer registered: the agent "
                "registered under that id now is a later registration, which holds no token "
                "issued before it.",
            )
        active = refuse_inactive_agent(found, agent_id, role)
        if active.is_err:
            return Result.err(active.error)
    return Result.ok(None)


def scopes_within_ceiling(scopes: Sequence[str], ceiling: Sequence[str]) -> list[str]:
    """What of ``scopes`` the ceiling still covers: each scope the ceiling covers whole, and
    each scope of the ceiling that lies within one of them ("docs:*" under a ceiling of
    "docs:read" leaves "docs:read"); nothing the scopes did not already grant."""
    beyond = set(scopes_not_within(scopes, ceiling))
    outside = set(scopes_not_within(ceiling, scopes))
    kept = [scope for scope in scopes if scope not in beyond]
    kept.extend(scope for scope in ceiling if scope not in outside)
    return list(dict.fromkeys(kept))


def _ceilings(
    chain: DelegationChain, agents: Mapping[str, AgentIdentity]
) -> list[tuple[str, list[str]]]:
    """Each agent of the chain with its ceiling as the registry holds it now, in chain order."""
    return [
        (agent_id, agents[agent_id].allowed_scopes)
        for agent_id in chain_agent_ids(chain)
        if agent_id in agents
    ]


def within_ceilings(token: DelegationToken, agents: Mapping[str, AgentIdentity]) -> DelegationToken:
    """The token as its agents' ceilings of now admit it: each agent link's scopes within that
    agent's ceiling, and the token's scope within every ceiling of the chain. A ceiling
    narrowed since issue takes back what lies above it; one widened grants nothing that was
    not delegated. The token itself when no ceiling takes anything back."""
    ceilings = _ceilings(token.chain, agents)
    links = [
        link
        if link.principal_type != PrincipalType.AGENT or link.principal_id not in agents
        else _narrowed_link(link, agents[link.principal_id].allowed_scopes)
        for link in token.chain.links
    ]
    scopes = token.scope.scopes
    for _, ceiling in ceilings:
        scopes = scopes_within_ceiling(scopes, ceiling)
    if scopes == token.scope.scopes and all(
        new is old for new, old in zip(links, token.chain.links, strict=True)
    ):
        return token
    return token.model_copy(
        update={
            "chain": token.chain.model_copy(update={"links": links}),
            "scope": token.scope.model_copy(update={"scopes": scopes}),
        }
    )


def _narrowed_link(link: DelegationLink, ceiling: list[str]) -> DelegationLink:
    scopes = scopes_within_ceiling(link.scope.scopes, ceiling)
    if scopes == link.scope.scopes:
        return link
    return link.model_copy(update={"scope": link.scope.model_copy(update={"scopes": scopes})})


def _refuse_beyond_chain_ceilings(
    chain: DelegationChain, agents: Mapping[str, AgentIdentity], scope: DelegationScope
) -> Result[None]:
    """Refuse a scope that lies above the ceiling, as registered now, of an agent of the chain
    that hands it on: what an agent may no longer hold it cannot delegate."""
    for agent_id, ceiling in _ceilings(chain, agents):
        beyond = scopes_not_within(scope.scopes, ceiling)
        if beyond:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Scope '{beyond[0]}' exceeds the allowed_scopes ceiling of delegating agent "
                f"'{agent_id}' as it is registered now; ask for scopes within "
                f"{sorted(ceiling)}.",
            )
    return Result.ok(None)


def sponsor_organization(chain: DelegationChain, agent: AgentIdentity) -> str:
    """The organisation the agent's sponsor must stand in: the one the chain acts in, else the
    agent's own. Where agents belong to an organisation a chain reaches only its own, so the
    two agree; an agent of a whole realm answers for the organisation it acts in."""
    return chain.organization_id or agent.operator_org_id


def refuse_unsponsored_chain(
    chain: DelegationChain,
    holder_id: str | None,
    agents: Mapping[str, AgentIdentity],
    sponsored: Mapping[str, bool],
) -> Result[None]:
    """Refuse a chain of which an agent's sponsor (``sponsored``: by agent id, whether its
    owner is active and of the organisation it acts for; an agent missing there is not
    judged) no longer stands behind it; its return restores the chain."""
    for agent_id in chain_agent_ids(chain, holder_id):
        if sponsored.get(agent_id, True):
            continue
        role = "Agent" if agent_id == holder_id else "Delegating agent"
        owner = agents[agent_id].owner_user_id if agent_id in agents else ""
        return Result.err_from_code(
            ErrorCode.PERMISSION_DENIED,
            f"{role} '{agent_id}' may not act: its sponsor '{owner}' no longer stands behind "
            "it (the user is deactivated, deleted or no longer of its organisation). It acts "
            "again once the sponsor is active in that organisation again.",
        )
    return Result.ok(None)


def choose_delegation_target(
    agent_id: str,
    supplied: AgentIdentity | None,
    registered: AgentIdentity | None,
    not_found_message: str,
) -> Result[AgentIdentity]:
    """The agent a delegation goes to, active: the registry's record whenever the registry
    holds the agent, so that a record the caller supplies never widens its ceiling, depth or
    status; the supplied record only for an agent the registry does not know."""
    if supplied is not None and supplied.id != agent_id:
        return Result.err_from_code(
            ErrorCode.CONFIGURATION_ERROR,
            f"agent_id='{agent_id}' does not match agent.id='{supplied.id}'.",
        )
    agent = registered if registered is not None else supplied
    if agent is None:
        return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, not_found_message)
    return refuse_inactive_agent(agent, agent_id)


def refuse_agent_of_another_organization(
    organization_id: str | None, agent: AgentIdentity
) -> Result[AgentIdentity]:
    """The agent, unless a chain of ``organization_id`` may not reach it: a delegation stays
    within the organisation it began in, and a chain that names none reaches no agent of an
    organisation."""
    agent_org = agent.operator_org_id or None
    # The chain is the credential and the agent's organisation what it would reach; a chain
    # begun in no organisation is no platform credential.
    if serves_organization(organization_id, agent_org, unnamed_serves_every=False):
        return Result.ok(agent)
    if organization_id is None:
        return Result.err_from_code(
            ErrorCode.PERMISSION_DENIED,
            f"Delegation to agent '{agent.id}' refused: the principal token names no "
            f"organisation and the agent belongs to organisation '{agent_org}'. Start the "
            "chain from a session of that organisation, or mint the principal token for it "
            "(mint_principal_jwt(..., organization_id=...)).",
        )
    return Result.err_from_code(
        ErrorCode.PERMISSION_DENIED,
        f"Delegation to agent '{agent.id}' refused: the chain belongs to organisation "
        f"'{organization_id}' and the agent to organisation '{agent_org}'; a delegation "
        "stays within the organisation it began in.",
    )


def encode_task_delegation_jwt(
    chain: DelegationChain,
    scope: DelegationScope,
    task: TaskContext,
    agent_id: str,
    secret_key: str,
    expires_at: datetime,
) -> str:
    """``encode_delegation_jwt`` with the task unpacked into its three claims."""
    return encode_delegation_jwt(
        chain=chain,
        scope=scope,
        task_id=task.id,
        task_purpose=task.purpose,
        data_sensitivity=task.data_sensitivity,
        agent_id=agent_id,
        secret_key=secret_key,
        expires_at=expires_at,
    )


def issue_delegation(
    *,
    parent_chain: DelegationChain,
    parent_task_id: str | None,
    parent_expires_at: datetime | None,
    target: AgentIdentity,
    agent_id: str,
    task: TaskContext,
    scope: DelegationScope,
    secret_key: str,
    chain_agents: Mapping[str, AgentIdentity],
    encode: DelegationEncoder = encode_task_delegation_jwt,
) -> Result[DelegationToken]:
    """Check a scope, already attenuated against its parent, against the ceilings of the
    parent chain's agents (``chain_agents``, as the registry holds them now) and the receiving
    agent, then append the agent's link and sign the new chain.

    In order: the scope ceilings, the agent's depth limit and the parent's task binding; the
    token never outlives its parent.
    """
    handed_on = _refuse_beyond_chain_ceilings(parent_chain, chain_agents, scope)
    if handed_on.is_err:
        return Result.err(handed_on.error)
    for requested in scope.scopes:
        if not target.has_scope(requested):
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Scope '{requested}' exceeds agent's allowed_scopes ceiling.",
            )
    new_depth = parent_chain.depth + 1
    if new_depth > target.max_delegation_depth:
        return Result.err_from_code(
            ErrorCode.DELEGATION_DEPTH_EXCEEDED,
            f"Delegation depth {new_depth} exceeds agent max {target.max_delegation_depth}.",
        )
    if parent_task_id and parent_task_id != task.id:
        return Result.err_from_code(
            ErrorCode.TASK_BINDING_VIOLATION,
            f"Token bound to task '{parent_task_id}', cannot delegate for task '{task.id}'.",
        )

    issued_at = datetime.now(timezone.utc)
    try:
        requested_expiry = issued_at + timedelta(seconds=scope.expires_in_seconds)
    except OverflowError:
        return Result.err_from_code(
            ErrorCode.VALIDATION_ERROR,
            f"expires_in_seconds ({scope.expires_in_seconds}) lies beyond the calendar; "
            "ask for a lifetime of at most a few days.",
        )
    expires_at = (
        requested_expiry if parent_expires_at is None else min(requested_expiry, parent_expires_at)
    )
    link = DelegationLink(
        principal_id=agent_id,
        principal_type=PrincipalType.AGENT,
        delegated_at=issued_at,
        scope=scope,
        registered_at=target.created_at,
    )
    # The chain keeps its organisation and root session: they bind every token derived.
    chain = parent_chain.model_copy(
        update={"links": [*parent_chain.links, link], "task_id": task.id}
    )
    token = encode(chain, scope, task, agent_id, secret_key, expires_at)
    return Result.ok(
        DelegationToken(
            token=token,
            chain=chain,
            scope=scope,
            task=task,
            issued_at=issued_at,
            expires_at=expires_at,
            agent_id=agent_id,
        )
    )


def read_delegation_token(
    token: str,
    secret_key: str,
    *,
    decode: Callable[[str, str], Result[dict[str, Any]]] = decode_delegation_jwt,
    parse_chain: Callable[[Mapping[str, Any]], DelegationChain] = parse_chain_from_claims,
    parse_scope: Callable[[Mapping[str, Any]], DelegationScope] = parse_scope_from_claims,
) -> Result[DelegationToken]:
    """A stateless check: signature, audience and expiry, then the claims read back.

    A claim that the parsers refuse, or that raises a lookup, type, value, overflow or OS
    error while it is read, refuses the token; any other exception reaches the caller.
    """
    decoded = decode(token, secret_key)
    if decoded.is_err:
        return Result.err(decoded.error)
    claims = decoded.value
    if "exp" not in claims:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: it has no expiry ('exp' claim).",
        )
    try:
        chain = parse_chain(claims)
        scope = parse_scope(claims)
        task = TaskContext(
            id=claims.get("task_id", ""),
            purpose=claims.get("task_purpose", ""),
            data_sensitivity=claims.get("data_sensitivity", "standard"),
        )
        now = datetime.now(timezone.utc)
        issued_at = datetime.fromtimestamp(claims["iat"], timezone.utc) if "iat" in claims else now
        return Result.ok(
            DelegationToken(
                token=token,
                chain=chain,
                scope=scope,
                task=task,
                issued_at=issued_at,
                expires_at=datetime.fromtimestamp(claims["exp"], timezone.utc),
                agent_id=claims.get("sub", ""),
            )
        )
    except _MALFORMED_CLAIM_ERRORS:
        # Only a holder of the signing key can get here; its token is still refused.
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: its claims do not have the expected form.",
        )
