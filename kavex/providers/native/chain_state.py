"""A delegation chain's state in one read, for a native store that holds its agents, its
organisation, its root user and its root session.

Every agent's request checks that the agents of its token's chain are still active and that
the chain's organisation, root user and root session have not ended. Asked of each
capability's own look-ups, that is a read each (``get_agents``, ``get_organization``,
``get_user_by_id``, ``get_active_sessions``); a store composed of all four capabilities
answers them in one statement sent outside a transaction. It only supplies what those
look-ups would tell; the gateway's liveness rules decide.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from kavex.core.types.delegation import ChainState
from kavex.providers.native.column_values import is_storable
from kavex.providers.native.hot_statements import CHAIN_ORIGIN, CHAIN_STATE, CHAIN_STATE_OF_ONE
from kavex.providers.native.mixins.agent import map_agent_row
from kavex.providers.native.mixins.session import SessionState

__all__ = ["read_chain_state"]


def _storable_or_none(text: str | None) -> str | None:
    # Text the store cannot hold names no row; sent as NULL it matches none.
    return text if text is not None and is_storable(text) else None


async def read_chain_state(
    store: Any,
    agent_ids: Sequence[str],
    organization_id: str | None,
    user_id: str | None,
    session_id: str | None,
) -> ChainState | None:
    """See ``NativeUserStoreMixin.read_chain_state``."""
    await store._ensure_tables()
    origin = {
        "organization_id": _storable_or_none(organization_id),
        "user_id": _storable_or_none(user_id),
        "session_id": _storable_or_none(session_id),
    }
    wanted = [agent_id for agent_id in dict.fromkeys(agent_ids) if is_storable(agent_id)]
    if len(wanted) == 1:
        rows = await CHAIN_STATE_OF_ONE.fetch(store.engine, agent_id=wanted[0], **origin)
    elif wanted:
        rows = await CHAIN_STATE.fetch(store.engine, agent_ids=wanted, **origin)
    else:
        rows = await CHAIN_ORIGIN.fetch(store.engine, **origin)
    first = rows[0]  # one row at least: the chain's origin, with an agent or without
    session_open = None
    if session_id is not None:
        expires_at = first["session_expires_at"]
        session_open = (
            store.config.enable_auth_hosting  # without it no session is ever active
            and expires_at is not None
            and store._is_session_valid(SessionState(expires_at))  # the session's own test
        )
    found = [row for row in rows if row["id"] is not None] if wanted else []
    return ChainState(
        agents={row["id"]: map_agent_row(row) for row in found},
        organization_active=first["organization_is_active"],
        user_active=first["user_is_active"],
        session_open=session_open,
        sponsored={row["id"]: row["sponsor_active"] is True for row in found},
    )
