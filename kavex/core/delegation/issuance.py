"""Issuing a delegation token, as every agent provider does alike.

A provider resolves the principal and the receiving agent its own way; from the checks against
that agent on, an issue runs the same everywhere.
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from datetime import datetime, timedelta, timezone

from kavex.core.delegation.ceilings import refuse_beyond_chain_ceilings
from kavex.core.delegation.standing import refuse_inactive_agent
from kavex.core.delegation.tokens import encode_delegation_jwt
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "DelegationEncoder",
    "choose_delegation_target",
    "encode_task_delegation_jwt",
    "issue_delegation",
]

# Signs a new chain: chain, scope, task, agent id, secret key and expiry, in this order.
DelegationEncoder = Callable[
    [DelegationChain, DelegationScope, TaskContext, str, str, datetime], str
]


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
    handed_on = refuse_beyond_chain_ceilings(parent_chain, chain_agents, scope)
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
