"""Whether a delegation chain may still act, beyond what its signature and expiry say.

A delegation token is signed once and checked without state; what ended since it was issued is
found here: an agent of the chain revoked or suspended, the user at its root deactivated or
deleted, or the native session it began from logged out or revoked. Chains of tokens issued
before they named their organisation and root session are checked for their agents only.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.core.delegation_steps import chain_agent_ids, refuse_inactive_chain
from kavex.core.exceptions import ValidationError
from kavex.core.types.delegation import DelegationChain, PrincipalType
from kavex.core.types.result import Error, ErrorCode

if TYPE_CHECKING:
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.session import SessionProvider
    from kavex.core.protocols.user_store import UserStoreProvider

__all__ = ["ended_chain_agent", "ended_chain_root"]

_ERR_SESSION_ENDED = (
    "Delegation token refused: the session its chain began from has ended (logged out, "
    "revoked or expired). The user must log in again and delegate anew."
)


def _refused(message: str) -> Error:
    return Error(code=ErrorCode.DELEGATION_TOKEN_INVALID, message=message)


async def ended_chain_agent(
    chain: DelegationChain, holder_id: str, agent_provider: AgentProvider
) -> Error | None:
    """Why an agent of the chain, or the holder of its token, may no longer act; none when
    all are registered and active. One look-up serves the whole chain."""
    agents = await agent_provider.get_agents(chain_agent_ids(chain, holder_id))
    live = refuse_inactive_chain(chain, holder_id, agents)
    return live.error if live.is_err else None


async def ended_chain_root(
    chain: DelegationChain,
    session_provider: SessionProvider | None,
    user_store: UserStoreProvider | None,
) -> Error | None:
    """Why the root of the chain may no longer delegate; none when it may or cannot be told.

    Only a chain that names its organisation has a root to check. A chain begun from a native
    session needs that session open and its user present and active; a chain begun from a
    minted principal token needs its user, when the user store knows the principal, active
    (a principal the store does not know, such as a service name, is the minting caller's).
    """
    organization_id = chain.organization_id
    if organization_id is None or not chain.links:
        return None
    root = chain.links[0]
    if root.principal_type != PrincipalType.USER:
        return None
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
    if user is None and session_id is not None:
        return _refused(
            f"Delegation token refused: the user at the root of its chain "
            f"('{root.principal_id}') no longer exists in organisation '{organization_id}'."
        )
    if user is not None and not user.is_active:
        return _refused(
            f"Delegation token refused: the user at the root of its chain "
            f"('{root.principal_id}') is deactivated."
        )
    return None
