"""Whether a delegation chain may still act, beyond what its signature and expiry say.

A delegation token is signed once and checked without state; what ended since it was issued is
found here, one question per function: an agent of the chain revoked, suspended or registered
anew (``refuse_inactive_chain`` of what ``read_agents`` found), the organisation of the chain made inactive
(``ended_chain_organization``), the user at its root deleted, deactivated or moved out of
the organisation, or the native session it began from ended (``ended_chain_root``), and the
owner of one of its agents no longer standing behind it (``read_sponsors``). Chains of tokens
issued before they named their organisation, root user and root session are checked for their
agents and their sponsors only.

The questions are asked of the published provider methods, or, where the user store offers
``read_chain_state``, answered by it in one read (``ended_chain``, ``ended_chain_origin``);
either way the same rules decide.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from contextvars import ContextVar
from typing import TYPE_CHECKING, Literal, NamedTuple

from kavex.core.caller_text import shown_text
from kavex.core.delegation.standing import (
    chain_agent_ids,
    refuse_inactive_chain,
    refuse_unsponsored_chain,
    sponsor_organization,
)
from kavex.core.exceptions import ValidationError
from kavex.core.protocols.capabilities import (
    SupportsChainState,
    SupportsGetAgents,
    SupportsSponsorLookup,
    SupportsUserStanding,
    takes_road,
)
from kavex.core.types.delegation import ChainState, DelegationChain, DelegationLink, PrincipalType
from kavex.core.types.result import Error, ErrorCode
from kavex.core.unavailability import outage_named_by

if TYPE_CHECKING:
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.core.protocols.session import SessionProvider
    from kavex.core.protocols.user_store import UserStoreProvider
    from kavex.core.types.agent import AgentIdentity
    from kavex.core.types.user import User

# A user look-up: ``get_user_by_id(user_id, organization_id)``.
UserReader = Callable[[str, str], Awaitable["User | None"]]

__all__ = [
    "ChainAgents",
    "LivenessProviders",
    "ended_chain",
    "ended_chain_organization",
    "ended_chain_origin",
    "ended_chain_root",
    "read_agents",
    "read_each_agent",
    "member_reader",
    "read_sponsors",
]

logger = logging.getLogger(__name__)

# Members are looked through page by page, up to this many of them in all.
_MEMBER_PAGE = 100
_MAX_MEMBER_PAGES = 1000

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
    agent_provider: AgentProvider,
    agent_ids: Sequence[str],
    at_once: SupportsGetAgents | Literal[False] | None = False,
) -> dict[str, AgentIdentity]:
    """The registered agents of these ids, by id: through ``get_agents`` (all at once) where
    the provider's answers for ``get_agent`` (``takes_road``), else through ``get_agent``,
    which every provider has. ``at_once`` is that road as its caller already decided it
    (None: not taken)."""
    road = takes_road(agent_provider, SupportsGetAgents) if at_once is False else at_once
    if road is not None:
        agents: dict[str, AgentIdentity] = await outage_named_by(
            "agent_provider", road.get_agents(agent_ids)
        )
        return agents
    return await outage_named_by(
        "agent_provider", read_each_agent(agent_provider.get_agent, agent_ids)
    )


class ChainAgents(NamedTuple):
    """The registry's records of a chain's agents and its holder, by id, and why they may no
    longer act (None when all may)."""

    agents: dict[str, AgentIdentity]
    ended: Error | None


class LivenessProviders(NamedTuple):
    """Where a chain's liveness is asked: the agent registry, the organisations (the
    organisation provider, else the user store), the sessions and the users; and the roads
    its caller decided to take (``takes_road``): the registry's ``get_agents``, the user
    store's ``read_chain_state`` where it also holds the organisations and the sessions, its
    ``get_user_standing`` for the chain's users, and the registry's ``read_agent_sponsors``
    where it keeps its sponsors elsewhere. Without them every question is asked of the
    published methods."""

    agents: AgentProvider | None
    organizations: OrganizationProvider | UserStoreProvider | None
    sessions: SessionProvider | None
    users: UserStoreProvider | None
    agents_at_once: SupportsGetAgents | None = None
    chain_state: SupportsChainState | None = None
    sponsors: SupportsSponsorLookup | None = None
    user_standing: SupportsUserStanding | None = None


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


def _state_refusal(chain: DelegationChain, state: ChainState) -> Error | None:
    """Why the organisation or the root of the chain admits it no more, as a store that read
    the chain's state at once tells it: the rules of ``ended_chain_organization`` and
    ``ended_chain_root``, in their order."""
    organization_id = chain.organization_id
    if organization_id is None:
        return None
    ended = _organization_refusal(organization_id, state.organization_active)
    root = _root_user(chain)
    if ended is not None or root is None:
        return ended
    if state.session_open is False:
        return _refused(_ERR_SESSION_ENDED)
    return _user_refusal(chain, root, state.user_active)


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


def _user_reader(
    user_store: UserStoreProvider, standing: SupportsUserStanding | None = None
) -> UserReader:
    """``user_store.get_user_by_id`` (the store's ``get_user_standing`` where its caller
    took that road: a liveness check needs no permissions), each user and organisation asked
    once: the root user and an agent's sponsor are often the same person. An id the store
    cannot even hold names none of its users."""
    found: dict[tuple[str, str], User | None] = {}
    get = user_store.get_user_by_id if standing is None else standing.get_user_standing

    async def read(user_id: str, organization_id: str) -> User | None:
        key = (user_id, organization_id)
        if key not in found:
            try:
                found[key] = await outage_named_by(
                    "user_store", _read_once(get, user_id, organization_id)
                )
            except ValidationError:
                found[key] = None
        return found[key]

    return read


# The users read by the chain check under way, by look-up, user and organisation.
_CHECK_READS: ContextVar[dict[tuple[object, str, str], User | None] | None] = ContextVar(
    "kavex_chain_check_reads", default=None
)


async def _read_once(get: UserReader, user_id: str, organization_id: str) -> User | None:
    """What ``get`` answers for the user, asked once in a chain check (``ended_chain``): the
    chain's root and an agent's sponsor are often the same person, and the root is read by
    the checks while a provider's own sponsor look-up reads its sponsors."""
    reads = _CHECK_READS.get()
    if reads is None:
        return await get(user_id, organization_id)
    key = (get, user_id, organization_id)
    if key not in reads:
        reads[key] = await get(user_id, organization_id)
    return reads[key]


def _providers_user_reader(providers: LivenessProviders) -> UserReader | None:
    """The user look-up of a chain's liveness, through the road its caller took."""
    users = providers.users
    return None if users is None else _user_reader(users, providers.user_standing)


def member_reader(organizations: object, slot: str) -> UserReader | None:
    """A look-up of a user who is a member of an organisation (at home there or not), through
    the ``get_organization_members`` of ``organizations`` (its ``slot`` named in an outage),
    page by page; None where it has no such operation."""
    members = getattr(organizations, "get_organization_members", None)
    if members is None:
        return None

    async def read(user_id: str, organization_id: str) -> User | None:
        for page_number in range(_MAX_MEMBER_PAGES):
            try:
                page: list[User] = await outage_named_by(
                    slot,
                    members(organization_id, offset=page_number * _MEMBER_PAGE, limit=_MEMBER_PAGE),
                )
            except ValidationError:
                return None  # an id the store cannot even hold names no organisation
            found = next((user for user in page if user.id == user_id), None)
            if found is not None or len(page) < _MEMBER_PAGE:
                return found
        logger.warning(
            "Sponsor %r not found among the first %d members of organization %r; it is taken "
            "as not standing behind its agent",
            shown_text(user_id),
            _MAX_MEMBER_PAGES * _MEMBER_PAGE,
            shown_text(organization_id),
        )
        return None

    return read


async def read_sponsors(
    read_user: UserReader,
    chain: DelegationChain,
    agents: Iterable[AgentIdentity],
    read_member: UserReader | None = None,
) -> dict[str, bool]:
    """By agent id, whether each agent's owner stands behind it: a user active and at home in,
    or a member of, the organisation the agent acts for (``sponsor_organization``), as
    ``read_user`` finds her at home, else ``read_member`` among the members (without it, at
    home only); each owner asked once, the look-ups side by side. An agent whose record names
    no owner (an owner attribute emptied or removed in a realm's console) has no one standing
    behind it and acts for no one, as one whose owner is unknown. Every road asks this, or a
    read that answers as it does."""
    agents = list(agents)
    wanted = {
        agent.id: (agent.owner_user_id, sponsor_organization(chain, agent))
        for agent in agents
        if agent.owner_user_id
    }
    pairs = list(dict.fromkeys(wanted.values()))

    async def sponsor(user_id: str, organization_id: str) -> bool:
        user = await _read_once(read_user, user_id, organization_id)
        if user is None and read_member is not None:
            user = await read_member(user_id, organization_id)
        return user is not None and user.is_active

    found = await asyncio.gather(*(sponsor(user_id, org) for user_id, org in pairs))
    standing = dict(zip(pairs, found, strict=True))
    return {agent.id: agent.id in wanted and standing[wanted[agent.id]] for agent in agents}


async def ended_chain_root(
    chain: DelegationChain,
    session_provider: SessionProvider | None,
    user_store: UserStoreProvider | None,
    read_user: UserReader | None = None,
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
        sessions = await outage_named_by(
            "session_provider",
            session_provider.get_active_sessions(root.principal_id, organization_id),
        )
        if all(session["id"] != session_id for session in sessions):
            return _refused(_ERR_SESSION_ENDED)
    if user_store is None:
        return None
    user = await (read_user or _user_reader(user_store))(root.principal_id, organization_id)
    return _user_refusal(chain, root, None if user is None else user.is_active)


async def _read_state(
    chain: DelegationChain, providers: LivenessProviders, agent_ids: Sequence[str]
) -> ChainState | None:
    """The chain's state (the agents of ``agent_ids`` among it) in the user store's one read,
    where that road is taken; None where it is not, or the store answers so."""
    store = providers.chain_state
    if store is None:
        return None
    root = _root_user(chain)
    user_id = None if root is None else root.principal_id
    session_id = None if root is None or providers.sessions is None else chain.root_session_id
    state: ChainState | None = await outage_named_by(
        "user_store", store.read_chain_state(agent_ids, chain.organization_id, user_id, session_id)
    )
    return state


def _organizations_slot(providers: LivenessProviders) -> str:
    """The slot the organisations are asked in: the user store's where no organisation
    provider stands apart."""
    return "user_store" if providers.organizations is providers.users else "organization_provider"


async def _origin_refusal(
    chain: DelegationChain,
    providers: LivenessProviders,
    state: ChainState | None,
    read_user: UserReader | None = None,
) -> Error | None:
    if state is not None:
        return _state_refusal(chain, state)
    ended = await outage_named_by(
        _organizations_slot(providers), ended_chain_organization(chain, providers.organizations)
    )
    if ended is not None:
        return ended
    read_user = read_user or _providers_user_reader(providers)
    return await ended_chain_root(chain, providers.sessions, providers.users, read_user)


async def _sponsor_refusal(
    chain: DelegationChain,
    holder_id: str,
    agents: Mapping[str, AgentIdentity],
    sponsored: Mapping[str, bool] | None,
    providers: LivenessProviders,
    read_user: UserReader | None,
) -> Error | None:
    """Why an agent of the chain acts no more for want of its sponsor: as the one read told
    (``sponsored``), else as the users and the organisations' members tell, where there is
    a user store to ask."""
    chain_agents = [agents[i] for i in chain_agent_ids(chain, holder_id) if i in agents]
    if sponsored is None and providers.sponsors is not None:
        sponsored = await outage_named_by(
            "agent_provider", providers.sponsors.read_agent_sponsors(chain, chain_agents)
        )
    if sponsored is None:
        if read_user is None:
            return None
        members = member_reader(providers.organizations, _organizations_slot(providers))
        sponsored = await read_sponsors(read_user, chain, chain_agents, members)
    refused = refuse_unsponsored_chain(chain, holder_id, agents, sponsored)
    return refused.error if refused.is_err else None


async def ended_chain(
    chain: DelegationChain, holder_id: str, providers: LivenessProviders
) -> ChainAgents:
    """The registry's records of the chain's agents and the token's holder, and why the
    chain may no longer act: an agent missing, registered anew, revoked or suspended, then
    its organisation, root user or root session ended, then an agent's sponsor gone. Where the
    user store is also the agent registry and offers ``read_chain_state``, all of it comes from
    that one read; else the agents from ``read_agents`` and the rest from that read or the
    published look-ups."""
    reads = _CHECK_READS.set({})
    try:
        return await _ended_chain(chain, holder_id, providers)
    finally:
        _CHECK_READS.reset(reads)


async def _ended_chain(
    chain: DelegationChain, holder_id: str, providers: LivenessProviders
) -> ChainAgents:
    registry = providers.agents
    assert registry is not None
    agent_ids = chain_agent_ids(chain, holder_id)
    shared = registry is providers.users and providers.chain_state is not None
    state = None
    if shared or chain.organization_id is not None:
        state = await _read_state(chain, providers, agent_ids if shared else ())
    if state is not None and shared:
        agents = dict(state.agents)
    else:
        agents = await read_agents(registry, agent_ids, providers.agents_at_once)
    live = refuse_inactive_chain(chain, holder_id, agents)
    if live.is_err:
        return ChainAgents(agents, live.error)
    read_user = _providers_user_reader(providers)
    ended = await _origin_refusal(chain, providers, state, read_user)
    if ended is None:
        sponsored = state.sponsored if state is not None and shared else None
        ended = await _sponsor_refusal(chain, holder_id, agents, sponsored, providers, read_user)
    return ChainAgents(agents, ended)


async def ended_chain_origin(chain: DelegationChain, providers: LivenessProviders) -> Error | None:
    """Why the organisation or the root of the chain admits it no more, or none."""
    if chain.organization_id is None:
        return None
    return await _origin_refusal(chain, providers, await _read_state(chain, providers, ()))
