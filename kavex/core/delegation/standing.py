"""Who may take part in a delegation chain: agents neither revoked, suspended nor registered
anew since their link was issued, sponsors that still stand behind their agents, and agents of
the organisation the chain began in.
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime

from kavex.core.caller_text import shown_text
from kavex.core.organization_bounds import serves_organization
from kavex.core.types.agent import AgentIdentity, AgentStatus
from kavex.core.types.delegation import (
    DelegationChain,
    PrincipalType,
)
from kavex.core.types.expiry import as_utc_if_naive
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "chain_agent_ids",
    "refuse_agent_of_another_organization",
    "refuse_inactive_agent",
    "refuse_inactive_chain",
    "refuse_unsponsored_chain",
    "sponsor_organization",
]


def refuse_inactive_agent(
    agent: AgentIdentity, agent_id: str, role: str = "Agent"
) -> Result[AgentIdentity]:
    """The agent unless it is revoked or suspended; ``role`` names it in the message."""
    if agent.status == AgentStatus.REVOKED:
        return Result.err_from_code(
            ErrorCode.AGENT_REVOKED, f"{role} '{shown_text(agent_id)}' has been revoked."
        )
    if agent.status == AgentStatus.SUSPENDED:
        return Result.err_from_code(
            ErrorCode.AGENT_SUSPENDED, f"{role} '{shown_text(agent_id)}' is suspended."
        )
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
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND, f"{role} not found: {shown_text(agent_id)}"
            )
        issued_to = registrations.get(agent_id)
        if issued_to is not None and not _is_registration(found, issued_to):
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND,
                f"{role} '{shown_text(agent_id)}' of this token is no longer registered: the agent "
                "registered under that id now is a later registration, which holds no token "
                "issued before it.",
            )
        active = refuse_inactive_agent(found, agent_id, role)
        if active.is_err:
            return Result.err(active.error)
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
        if not owner:
            return Result.err_from_code(
                ErrorCode.PERMISSION_DENIED,
                f"{role} '{shown_text(agent_id)}' may not act: its record names no sponsor (its owner was "
                "emptied or removed). It acts again once its owner names an active user of "
                "its organisation.",
            )
        return Result.err_from_code(
            ErrorCode.PERMISSION_DENIED,
            f"{role} '{shown_text(agent_id)}' may not act: its sponsor '{shown_text(owner)}' no longer stands behind "
            "it (the user is deactivated, deleted or no longer of its organisation). It acts "
            "again once the sponsor is active in that organisation again.",
        )
    return Result.ok(None)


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
            f"Delegation to agent '{shown_text(agent.id)}' refused: the principal token names no "
            f"organisation and the agent belongs to organisation '{shown_text(agent_org)}'. Start the "
            "chain from a session of that organisation, or mint the principal token for it "
            "(mint_principal_jwt(..., organization_id=...)).",
        )
    return Result.err_from_code(
        ErrorCode.PERMISSION_DENIED,
        f"Delegation to agent '{shown_text(agent.id)}' refused: the chain belongs to organisation "
        f"'{shown_text(organization_id)}' and the agent to organisation '{shown_text(agent_org)}'; a delegation "
        "stays within the organisation it began in.",
    )
