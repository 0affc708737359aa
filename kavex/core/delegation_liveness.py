"""Whether a delegation chain may still act, beyond what its signature and expiry say.

A delegation token is signed once and checked without state; what ended since it was issued is
found here, one question per function: an agent of the chain revoked, suspended or registered
anew (``ended_chain_agent``), the organisation of the chain made inactive
(``ended_chain_organization``), and the user at its root deleted, deactivated or moved out of
the organisation, or the native session it began from ended (``ended_chain_root``). Chains of
tokens issued before they named their organisation, root user and root session are checked for
their agents only.

The questions of the organisation and the root are asked of the published provider methods,
or, where the user store offers ``read_chain_origin``, answered by it in one read
(``ended_chain_origin``); either way the same rules here decide.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Sequence
from typing import TYPE_CHECKING, NamedTuple

from kavex.core.delegation_steps import chain_agent_ids, refuse_inactive_chain
from kavex.core.exceptions import ValidationError
from kavex.core.types.delegation import ChainOrigin, DelegationChain, DelegationLink, PrincipalType
from kavex.core.types.result import Error, ErrorCode

if TYPE_CHECKING:
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.core.protocols.session import SessionProvider
    from kavex.core.protocols.user_store import UserStoreProvider
    from kavex.core.types.agent import AgentIdentity

__all__ = [
    "ChainAgents",
    "ended_chain_agent",
    "ended_chain_organization",
    "ended_chain_origin",
    "ended_chain_root",
    "read_agents",
    "read_each_agent",
]

_ERR_SESSION_ENDED = (
    "Delegation token refused: the session its chain began from has ended (logged out, "
    "revoked or expired). The user must log in again and delegate anew."
)


def _refused(message: str) -> Error:
    return Error(code=ErrorCode.DELEGATION_TOKEN_INVALID, message=message)


async def read_each_agent(
    get_agent: Callable[[str], Awaitable[AgentIdentity | None]], agent_ids: Sequence[str]
) -> dict[str, AgentIdentity]:
    """The agents of these ids that ``get_agent`` finds, by id: one look-up per id, the
    look-ups running side by side."""
    wanted = list(dict.fromkeys(agent_ids))
    found = await asyncio.gather(*(get_agent(agent_id) for agent_id in wanted))
    return {agent.id: agent for agent in found if agent is not None}


async def read_agents(
    agent_provider: AgentProvider, agent_ids: Sequence[str]
) -> dict[str, AgentIdentity]:
    """The registered agents of these ids, by id: through the provider's ``get_agents`` (all
    at once) where it has one, else through ``get_agent``, which every provider has."""
    get_agents = getattr(agent_provider, "get_agents", None)
    if get_agents is not None:
        agents: dict[str, AgentIdentity] = await get_agents(agent_ids)
        return agents
    return await read_each_agent(agent_provider.get_agent, agent_ids)


class ChainAgents(NamedTuple):
    """The registry's records of a chain's agents and its holder, by id, and why they may no
    longer act (None when all may)."""

    agents: dict[str, AgentIdentity]
    ended: Error | None


async def ended_chain_agent(
    chain: DelegationChain, holder_id: str, agent_provider: AgentProvider
) -> ChainAgents:
    """The agents of the chain and the holder of its token, and why one of them may no
    longer act; none when all are registered, active and the registrations their links were
    issued to."""
    agents = await read_agents(agent_provider, chain_agent_ids(chain, holder_id))
    live = refuse_inactive_chain(chain, holder_id, agents)
    return ChainAgents(agents, live.error if live.is_err else None)


def _root_user(chain: DelegationChain) -> DelegationLink | None:
    """The link at the root of a chain of an organisation when a user is its principal: the
    root there is to check."""
    if chain.organization_id is None or not chain.links:
        return None
    root = chain.links[0]
    return root if root.principal_type == PrincipalType.USER else None


def _organization_refusal(organization_id: str, active: bool | None) -> Error | None:
    """Why an organisation so found admits no delegation: it is inactive. None when it is
    active or unknown."""
    if active is None or active:
        return None
    return Error(
        code=ErrorCode.ORGANIZATION_INACTIVE,
        message=f"Organization '{organization_id}' is inactive: no delegation chain in it "
        "validates until it is reactivated (update_organization with is_active=True).",
    )


def _user_refusal(
    chain: DelegationChain, root: DelegationLink, active: bool | None
) -> Error | None:
    """Why the user at the root, so found (None: no such user at home in the organisation),
    may no longer delegate. A missing user ends chains that name it a user or began from its
    session; a chain minted before it said so is the caller's to judge."""
    if active is None and (chain.root_user or chain.root_session_id is not None):
        return _refused(
            f"Delegation token refused: the user at the root of its chain "
            f"('{root.principal_id}') no longer exists in organisation '{chain.organization_id}'."
        )
    if active is False:
        return _refused(
            f"Delegation token refused: the user at the root of its chain "
            f"('{root.principal_id}') is deactivated."
        )
    return None


def _origin_refusal(chain: DelegationChain, origin: ChainOrigin) -> Error | None:
    """Why the chain may no longer act, as a store that read its origin at once tells it:
    ``ended_chain_organization`` and ``ended_chain_root`` answered from one read."""
    assert chain.organization_id is not None
    ended = _organization_refusal(chain.organization_id, origin.organization_active)
    root = _root_user(chain)
    if ended is not None or root is None:
        return ended
    if origin.session_open is False:
        return _refused(_ERR_SESSION_ENDED)
    return _user_refusal(chain, root, origin.user_active)


async def ended_chain_organization(
    chain: DelegationChain,
    organizations: OrganizationProvider | UserStoreProvider | None,
) -> Error | None:
    """Why the organisation of the chain admits no delegation: it is inactive. None when it
    is active, or when the chain names none or no provider knows it."""
    organization_id = chain.organization_id
    if organization_id is None or organizations is None:
        return None
    try:
        organization = await organizations.get_organization(organization_id)
    except ValidationError:
        return None  # an id the store cannot even hold names none of its organisations
    return _organization_refusal(
        organization_id, None if organization is None else organization.is_active
    )


async def ended_chain_root(
    chain: DelegationChain,
    session_provider: SessionProvider | None,
    user_store: UserStoreProvider | None,
) -> Error | None:
    """Why the root of the chain may no longer delegate; none when it may or cannot be told.

    Only a chain that names its organisation has a root to check. A chain begun from a native
    session needs that session open; a chain whose root is a user (a session's, or one a
    minted principal token or an identity provider's token names) needs that user active and
    at home in the organisation. A root that is a service name is the minting caller's.
    """
    root = _root_user(chain)
    if root is None:
        return None
    organization_id = chain.organization_id
    assert organization_id is not None
    session_id = chain.root_session_id
    if session_id is not None and session_provider is not None:
        sessions = await session_provider.get_active_sessions(root.principal_id, organization_id)
        if all(session["id"] != session_id for session in sessions):
            return _refused(_ERR_SESSION_ENDED)
    if user_store is None:
        return None
    try:
        user = await user_store.get_user_by_id(root.principal_id, organization_id)
    except ValidationError:
        user = None  # an id the store cannot even hold names none of its users
    return _user_refusal(chain, root, None if user is None else user.is_active)


def _origin_reader(
    organizations: OrganizationProvider | UserStoreProvider | None,
    session_provider: SessionProvider | None,
    user_store: UserStoreProvider | None,
) -> Callable[[str, str | None, str | None], Awaitable[ChainOrigin | None]] | None:
    """The user store's ``read_chain_origin`` when it offers one and also holds the
    organisations and the sessions (when there is a session provider at all)."""
    read = getattr(user_store, "read_chain_origin", None)
    if read is None or organizations is not user_store:
        return None
    if session_provider is not None and session_provider is not user_store:
        return None
    reader: Callable[[str, str | None, str | None], Awaitable[ChainOrigin | None]] = read
    return reader


async def ended_chain_origin(
    chain: DelegationChain,
    organizations: OrganizationProvider | UserStoreProvider | None,
    session_provider: SessionProvider | None,
    user_store: UserStoreProvider | None,
) -> Error | None:
    """Why the organisation or the root of the chain admits it no more, or none: in one read
    where the user store offers ``read_chain_origin`` (and holds the organisations and the
    sessions too), else through ``ended_chain_organization`` and ``ended_chain_root``."""
    organization_id = chain.organization_id
    if organization_id is None:
        return None
    read = _origin_reader(organizations, session_provider, user_store)
    if read is not None:
        root = _root_user(chain)
        session_id = None if root is None or session_provider is None else chain.root_session_id
        origin = await read(
            organization_id, None if root is None else root.principal_id, session_id
        )
        if origin is not None:  # None: the store answers these questions its own way
            return _origin_refusal(chain, origin)
    ended = await ended_chain_organization(chain, organizations)
    if ended is not None:
        return ended
    return await ended_chain_root(chain, session_provider, user_store)
