"""The scope ceilings of a chain's agents as the registry holds them now: what they take back
from a token, and what they forbid an agent to hand on.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from kavex.core.delegation.standing import chain_agent_ids
from kavex.core.scopes import scopes_not_within
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
)
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "refuse_beyond_chain_ceilings",
    "scopes_within_ceiling",
    "within_ceilings",
]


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


def refuse_beyond_chain_ceilings(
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
