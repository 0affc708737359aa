"""Whether a delegation chain may still act, beyond what its signature and expiry say.

The published path of these names; they are made in ``kavex.core.delegation.liveness``.
"""

from __future__ import annotations

from kavex.core.delegation import liveness as _home
from kavex.core.delegation.liveness import ChainAgents as ChainAgents
from kavex.core.delegation.liveness import LivenessProviders as LivenessProviders
from kavex.core.delegation.liveness import ended_chain as ended_chain
from kavex.core.delegation.liveness import ended_chain_organization as ended_chain_organization
from kavex.core.delegation.liveness import ended_chain_origin as ended_chain_origin
from kavex.core.delegation.liveness import ended_chain_root as ended_chain_root
from kavex.core.delegation.liveness import member_reader as member_reader
from kavex.core.delegation.liveness import read_agents as read_agents
from kavex.core.delegation.liveness import read_each_agent as read_each_agent
from kavex.core.delegation.liveness import read_sponsors as read_sponsors

__all__ = _home.__all__
