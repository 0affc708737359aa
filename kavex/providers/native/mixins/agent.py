"""Agents in the native store: registration, status changes, and their delegation tokens.

An agent's identifier is "agent:", its operator organisation, ":" and the slug of its name.
Delegation tokens are stateless: issuing one reads the registry, checking one does not, so a
caller that must honour a later revocation looks the agent up again (the gateway does).
"""

from __future__ import annotations

import json
from datetime import datetime
from typing import TYPE_CHECKING, Any

from sqlalchemy import select, update
from sqlalchemy.exc import IntegrityError

from kavex.core.caller_text import shown_text
from kavex.core.delegation.attenuation import validate_scope_attenuation
from kavex.core.delegation.issuance import (
    choose_delegation_target,
    encode_task_delegation_jwt,
    issue_delegation,
)
from kavex.core.delegation.liveness import member_reader, read_agents, read_sponsors
from kavex.core.delegation.principal_tokens import decode_principal_token
from kavex.core.delegation.reading import read_delegation_token
from kavex.core.delegation.standing import (
    chain_agent_ids,
    refuse_agent_of_another_organization,
    refuse_inactive_chain,
    refuse_unsponsored_chain,
)
from kavex.core.delegation.tokens import (
    build_act_claim,
    decode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from kavex.core.exceptions import ProviderError, ValidationError
from kavex.core.method_overrides import is_own, stands_for
from kavex.core.protocols.capabilities import (
    SupportsSponsorLookup,
    SupportsUserStanding,
    covering,
    takes_road,
)
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.agent import (
    AgentIdentity,
    AgentRegistration,
    AgentStatus,
    AgentType,
    agent_name_slug,
)
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.native.column_values import is_storable, key_is
from kavex.providers.native.hot_statements import AGENTS
from kavex.providers.native.integrity import violation_of
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import from_db_timestamp
from kavex.providers.native.models import AgentModel
from kavex.providers.native.organization_scope import filed_under, owner_refusal
from kavex.providers.native.utils import utcnow_naive as _utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.sql import Select

    from kavex.core.delegation.constraints import ResourceConstraintValidator
    from kavex.providers.native.config import NativeConfig

__all__ = ["NativeAgentMixin", "PostgreSQLAgentMixin", "map_agent_row"]

_BASE_MIXIN_REQUIRED = "Must be provided by base mixin"
_SLUG_LENGTH = 60


def _dump_if_set(value: Any) -> str | None:
    # The default encoding, and null for an empty list or mapping.
    return json.dumps(value) if value else None


def _load_if_set(text: str | None) -> Any:
    return json.loads(text) if text else None


def _agent_query(agent_id: str, organization_id: str | None) -> Select[AgentModel]:
    """The agent of that id, within that operator organisation when one is given."""
    query = select(AgentModel).where(key_is(AgentModel.id, agent_id))
    if organization_id is not None:
        query = query.where(filed_under(AgentModel.operator_org_id, organization_id))
    return query


_AGENT_COLUMNS = tuple(AgentModel.__table__.columns.keys())


def map_agent_row(row: Mapping[str, Any]) -> AgentIdentity:
    """The record of an agent row read by column name (a mapping or a driver record)."""
    try:
        allowed_scopes = _load_if_set(row["allowed_scopes_json"])
        metadata = _load_if_set(row["metadata_json"])
        return AgentIdentity(
            id=row["id"],
            name=row["name"],
            agent_type=AgentType(row["agent_type"]),
            model=row["model"],
            owner_user_id=row["owner_user_id"],
            operator_org_id=row["operator_org_id"],
            status=AgentStatus(row["status"]),
            max_delegation_depth=row["max_delegation_depth"],
            allowed_scopes=[] if allowed_scopes is None else allowed_scopes,
            metadata={} if metadata is None else metadata,
            created_at=from_db_timestamp(row["created_at"]),
            updated_at=from_db_timestamp(row["updated_at"]),
            revoked_at=from_db_timestamp(row["revoked_at"]),
        )
    except (ValueError, RecursionError) as exc:
        raise ProviderError(
            f"The stored agent '{row['id']}' cannot be read: its agent_type, status or a JSON "
            "column holds a value outside its form. Repair the row in the agents table."
        ) from exc


# What a delegation token's read is made of, each of which a class of the application's may
# replace.
_READ_HOOKS = ("_decode_delegation_jwt", "_parse_chain_from_claims", "_parse_scope_from_claims")


def _not_found(agent_id: str) -> Result[Any]:
    return Result.err_from_code(
        ErrorCode.AGENT_NOT_FOUND, f"Agent '{shown_text(agent_id)}' not found."
    )


# What the one read of a delegation's agents and their sponsors answers for, the optional
# roads of those questions among them.
_ONE_READ_ANSWERS_FOR = covering(
    ("get_agents", "get_agent", "get_user_by_id", "get_organization_members")
)


@checks_text_arguments
class NativeAgentMixin:
    """The registry of AI agent identities, and the issue and check of delegation tokens.

    Composed after ``NativeBaseMixin``, which supplies the session factory and the first-use
    schema set-up.
    """

    _session_factory: Any
    config: NativeConfig

    if TYPE_CHECKING:

        @property
        def engine(self) -> AsyncEngine: ...

    async def _ensure_tables(self) -> None:
        raise NotImplementedError(_BASE_MIXIN_REQUIRED)

    # Registration and look-up

    @staticmethod
    def _slugify(name: str) -> str:
        return agent_name_slug(name)

    @staticmethod
    def _map_agent_model(model: AgentModel) -> AgentIdentity:
        return map_agent_row({name: getattr(model, name) for name in _AGENT_COLUMNS})

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        await self._ensure_tables()
        slug = self._slugify(registration.name)[:_SLUG_LENGTH]
        agent_id = f"agent:{registration.operator_org_id}:{slug}"
        async with self._session_factory() as session:
            existing = await session.scalar(
                select(AgentModel.id).where(
                    AgentModel.name == registration.name,
                    AgentModel.operator_org_id == registration.operator_org_id,
                )
            )
            if existing is not None:
                return Result.err_from_code(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Agent '{shown_text(registration.name)}' already exists in org "
                    f"'{shown_text(registration.operator_org_id)}'.",
                )
            # An agent acts only while its sponsor and its organisation are active.
            refusal = await owner_refusal(
                session, registration.owner_user_id, registration.operator_org_id, active=True
            )
            if refusal is not None:
                return Result.err_from_exception(
                    refusal, ErrorCode(refusal.error_code), refusal.details
                )
            model = AgentModel(
                id=agent_id,
                name=registration.name,
                agent_type=AgentType(registration.agent_type).value,
                model=registration.model,
                owner_user_id=registration.owner_user_id,
                operator_org_id=registration.operator_org_id,
                status=AgentStatus.ACTIVE.value,
                max_delegation_depth=registration.max_delegation_depth,
                allowed_scopes_json=_dump_if_set(registration.allowed_scopes),
                metadata_json=_dump_if_set(registration.metadata),
            )
            session.add(model)
            try:
                await commit_settled(session)
            except IntegrityError as exc:
                await session.rollback()
                return self._registration_conflict(exc, registration)
            return Result.ok(self._map_agent_model(model))

    @staticmethod
    def _registration_conflict(
        error: IntegrityError, registration: AgentRegistration
    ) -> Result[AgentIdentity]:
        if violation_of(error).foreign_key:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Cannot register agent '{shown_text(registration.name)}': owner_user_id "
                f"'{shown_text(registration.owner_user_id)}' or operator_org_id "
                f"'{shown_text(registration.operator_org_id)}' does not reference an existing record.",
            )
        return Result.err_from_code(
            ErrorCode.AGENT_ALREADY_EXISTS,
            f"Agent '{shown_text(registration.name)}' conflicts with existing record.",
        )

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        await self._ensure_tables()
        async with self._session_factory() as session:
            model = await session.scalar(_agent_query(agent_id, organization_id))
            return None if model is None else self._map_agent_model(model)

    async def get_agents(self, agent_ids: Sequence[str]) -> dict[str, AgentIdentity]:
        """The registered agents of these ids, by id, in one query; an id the store cannot
        hold (a signed chain may carry any text) names no agent."""
        agents, _ = await self._registered_agents(agent_ids)
        return agents

    async def _registered_agents(
        self, agent_ids: Sequence[str]
    ) -> tuple[dict[str, AgentIdentity], dict[str, bool]]:
        """``get_agents``'s answer and, by the same ids, whether each agent's sponsor stands
        behind it as this store's users tell: one statement, outside a transaction."""
        wanted = [agent_id for agent_id in dict.fromkeys(agent_ids) if is_storable(agent_id)]
        if not wanted:
            return {}, {}
        await self._ensure_tables()
        rows = await AGENTS.fetch(self.engine, agent_ids=wanted)
        agents = {row["id"]: map_agent_row(row) for row in rows}
        return agents, {row["id"]: row["sponsor_active"] is True for row in rows}

    async def _delegation_agents(
        self, chain: DelegationChain, agent_ids: Sequence[str]
    ) -> tuple[dict[str, AgentIdentity], Mapping[str, bool]]:
        """The agents a delegation from ``chain`` reads, and whether each one's sponsor stands
        behind it: in one read while each look-up it answers for is still the library's own
        on this store (``stands_for``), else as those look-ups answer (an application's own
        answer is asked)."""
        if stands_for(self, "_registered_agents", _ONE_READ_ANSWERS_FOR):
            return await self._registered_agents(agent_ids)
        users: Any = self
        agents = await read_agents(users, agent_ids)
        if isinstance(self, SupportsSponsorLookup):  # the application's telling of sponsors
            return agents, await self.read_agent_sponsors(chain, agents.values())
        standing = takes_road(self, SupportsUserStanding)
        read = users.get_user_by_id if standing is None else standing.get_user_standing
        members = member_reader(users, "user_store")
        return agents, await read_sponsors(read, chain, agents.values(), members)

    # Status changes and listing

    async def _set_status(
        self,
        agent_id: str,
        organization_id: str | None,
        status: AgentStatus,
        revoked_refusal: str | None = None,
    ) -> Result[None]:
        """Move the agent to ``status``. With a refusal text the change never applies to a
        revoked agent, not even to one revoked after the look-up: the update is conditional."""
        await self._ensure_tables()
        try:
            return await self._change_status(agent_id, organization_id, status, revoked_refusal)
        except ValidationError as error:
            # An id the store cannot hold: said as a Result, like every other refusal here.
            return Result.err_from_code(ErrorCode.VALIDATION_ERROR, str(error))

    async def _change_status(
        self,
        agent_id: str,
        organization_id: str | None,
        status: AgentStatus,
        revoked_refusal: str | None,
    ) -> Result[None]:
        async with self._session_factory() as session:
            model = await session.scalar(_agent_query(agent_id, organization_id))
            if model is None:
                return _not_found(agent_id)
            if revoked_refusal is not None and model.status == AgentStatus.REVOKED.value:
                return Result.err_from_code(ErrorCode.AGENT_REVOKED, revoked_refusal)
            if status == AgentStatus.ACTIVE and model.status == AgentStatus.ACTIVE.value:
                return Result.ok(None)
            now = _utcnow_naive()
            values: dict[str, Any] = {"status": status.value, "updated_at": now}
            if status == AgentStatus.REVOKED:
                values["revoked_at"] = now
            statement = update(AgentModel).where(AgentModel.id == agent_id)
            if revoked_refusal is not None:
                statement = statement.where(AgentModel.status != AgentStatus.REVOKED.value)
            changed = await session.scalar(statement.values(**values).returning(AgentModel.id))
            await commit_settled(session)
            if changed is None and revoked_refusal is not None:
                return Result.err_from_code(ErrorCode.AGENT_REVOKED, revoked_refusal)
            return Result.ok(None)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Kill switch — set status=REVOKED, revoked_at=now()."""
        return await self._set_status(agent_id, organization_id, AgentStatus.REVOKED)

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Set status=SUSPENDED. Cannot suspend a revoked agent."""
        return await self._set_status(
            agent_id,
            organization_id,
            AgentStatus.SUSPENDED,
            f"Agent '{shown_text(agent_id)}' is revoked and cannot be suspended.",
        )

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Set status=ACTIVE (only from SUSPENDED, not from REVOKED)."""
        return await self._set_status(
            agent_id,
            organization_id,
            AgentStatus.ACTIVE,
            f"Agent '{shown_text(agent_id)}' is revoked and cannot be reactivated.",
        )

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """List agents with filtering."""
        await self._ensure_tables()
        query = select(AgentModel)
        if organization_id is not None:
            query = query.where(filed_under(AgentModel.operator_org_id, organization_id))
        if owner_user_id is not None:
            query = query.where(key_is(AgentModel.owner_user_id, owner_user_id))
        if agent_type is not None:
            query = query.where(AgentModel.agent_type == AgentType(agent_type).value)
        if not include_revoked:
            query = query.where(AgentModel.status != AgentStatus.REVOKED.value)
        async with self._session_factory() as session:
            found = await session.scalars(query.order_by(AgentModel.created_at.asc()))
            return [self._map_agent_model(model) for model in found]

    # Delegation tokens: issue

    def _decode_principal_token(
        self, token: str, secret_key: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        return decode_principal_token(token, secret_key, principal_scope=principal_scope)

    def _validate_scope_attenuation(
        self,
        parent_scope: DelegationScope,
        child_scope: DelegationScope,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> Result[None]:
        return validate_scope_attenuation(parent_scope, child_scope, resource_constraint_validator)

    def _encode_delegation_jwt(
        self,
        chain: DelegationChain,
        scope: DelegationScope,
        task: TaskContext,
        agent_id: str,
        secret_key: str,
        expires_at: datetime,
    ) -> str:
        return encode_task_delegation_jwt(chain, scope, task, agent_id, secret_key, expires_at)

    @staticmethod
    def _build_act_claim(chain: DelegationChain) -> dict[str, Any]:
        return build_act_claim(chain)

    @staticmethod
    def _choose_target(
        agent_id: str, supplied: AgentIdentity | None, registered: AgentIdentity | None
    ) -> Result[AgentIdentity]:
        """The registered agent, else a supplied record for an agent the registry does not
        know; active."""
        return choose_delegation_target(
            agent_id,
            supplied,
            registered,
            not_found_message=(
                f"Agent '{shown_text(agent_id)}' not found. The target agent must be registered via "
                "gateway.register_agent(AgentRegistration(...)) before delegation tokens can be "
                "created for it. The registered agent's generated id (format "
                "'agent:<org_id>:<slugified-name>') is what you pass to "
                "delegate_to_agent(agent_id=...). Alternatively, if you maintain an external "
                "agent registry, pass the AgentIdentity directly via the 'agent' keyword "
                "argument."
            ),
        )

    async def _resolve_and_validate_agent(
        self, agent_id: str, agent: AgentIdentity | None
    ) -> Result[AgentIdentity]:
        """The target agent, active; a supplied record serves only an unregistered agent."""
        return self._choose_target(agent_id, agent, await self.get_agent(agent_id))

    @staticmethod
    def _chain_organization(
        chain: DelegationChain, agents: Mapping[str, AgentIdentity]
    ) -> str | None:
        """The organisation a delegation from this chain stays within: the one it began in,
        else (a token from before chains carried it) its delegating agent's."""
        if chain.organization_id is not None or not chain.links:
            return chain.organization_id
        delegator = chain.links[-1]
        if delegator.principal_type != PrincipalType.AGENT:
            return None
        found = agents.get(delegator.principal_id)
        return None if found is None else found.operator_org_id

    async def create_delegation_token(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        decoded = self._decode_principal_token(principal_token, secret_key, principal_scope)
        if decoded.is_err:
            return Result.err(decoded.error)
        parent = decoded.value
        parent_chain: DelegationChain = parent["chain"]
        # Every agent of the chain and the target, with their sponsors, in one query.
        agents, sponsored = await self._delegation_agents(
            parent_chain, [*chain_agent_ids(parent_chain), agent_id]
        )
        live = refuse_inactive_chain(parent_chain, None, agents)
        if live.is_err:
            return Result.err(live.error)
        resolved = self._choose_target(agent_id, agent, agents.get(agent_id))
        if resolved.is_ok:
            organization = self._chain_organization(parent_chain, agents)
            resolved = refuse_agent_of_another_organization(organization, resolved.value)
        if resolved.is_err:
            return Result.err(resolved.error)
        sponsors = refuse_unsponsored_chain(parent_chain, agent_id, agents, sponsored)
        if sponsors.is_err:
            return Result.err(sponsors.error)
        attenuation = self._validate_scope_attenuation(
            parent["scope"], scope, resource_constraint_validator
        )
        if attenuation.is_err:
            return Result.err(attenuation.error)
        return issue_delegation(
            parent_chain=parent_chain,
            parent_task_id=parent.get("task_id"),
            parent_expires_at=parent.get("expires_at"),
            target=resolved.value,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            chain_agents=agents,
            encode=self._encode_delegation_jwt,
        )

    # Delegation tokens: validation

    def _decode_delegation_jwt(self, token: str, secret_key: str) -> Result[dict[str, Any]]:
        return decode_delegation_jwt(token, secret_key)

    @staticmethod
    def _parse_chain_from_claims(
        claims: DelegationJWTPayload | Mapping[str, Any],
    ) -> DelegationChain:
        return parse_chain_from_claims(claims)

    @staticmethod
    def _parse_scope_from_claims(
        claims: DelegationJWTPayload | Mapping[str, Any],
    ) -> DelegationScope:
        return parse_scope_from_claims(claims)

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        """A stateless check: signature, audience and expiry, then the claims read back."""
        if is_own(self, _READ_HOOKS):
            # The library's own reading: what it found of a token may be kept.
            return read_delegation_token(token, secret_key)
        return read_delegation_token(
            token,
            secret_key,
            decode=self._decode_delegation_jwt,
            parse_chain=self._parse_chain_from_claims,
            parse_scope=self._parse_scope_from_claims,
        )


PostgreSQLAgentMixin = NativeAgentMixin
