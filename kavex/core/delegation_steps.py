"""The steps of issuing and reading a delegation token that every agent provider takes alike.

The published path of these names; they are made in the modules of ``kavex.core.delegation``
(``standing``, ``ceilings``, ``issuance``, ``reading``).
"""

from __future__ import annotations

from kavex.core.delegation.ceilings import scopes_within_ceiling, within_ceilings
from kavex.core.delegation.issuance import (
    DelegationEncoder,
    choose_delegation_target,
    encode_task_delegation_jwt,
    issue_delegation,
)
from kavex.core.delegation.reading import read_delegation_token
from kavex.core.delegation.standing import (
    chain_agent_ids,
    refuse_agent_of_another_organization,
    refuse_inactive_agent,
    refuse_inactive_chain,
    refuse_unsponsored_chain,
    sponsor_organization,
)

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
