"""A Stack Auth provider with agents, kept in a private PostgreSQL agent store.

Users and organisations live in Stack Auth; the agent store holds the agents and, because its
agents table refers to its users and organisations tables, one mirror row for each agent owner
and operator organisation. Those rows are written when an agent is registered, after Stack Auth
has confirmed that the owner is a member of the organisation's team.
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING

from sqlalchemy.dialects.postgresql import insert

from kavex.core.exceptions import ConfigurationError
from kavex.core.types.agent import AgentIdentity, AgentRegistration
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.models import OrganizationModel, UserModel
from kavex.providers.stackauth.agent_mixin import StackAuthAgentMixin
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.provider import StackAuthProvider

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

__all__ = ["StackAuthAgentProvider"]

logger = logging.getLogger(__name__)

_MIN_SECRET_KEY_LENGTH = 32

_ERR_NO_DATABASE_URL = (
    "StackAuthAgentProvider requires config.database_url \u2014 agent identities are stored in "
    "PostgreSQL because Stack Auth has no agent primitive. Use StackAuthProvider instead if you "
    "do not need agent support."
)
_ERR_NO_SECRET_KEY = (
    "StackAuthAgentProvider requires config.secret_key \u2014 it signs and validates delegation "
    "JWTs. Use the same value in every service that validates each other's delegation tokens."
)
_ERR_SHORT_SECRET_KEY = (
    f"StackAuthAgentProvider secret_key must be at least {_MIN_SECRET_KEY_LENGTH} characters: it "
    "is the HS256 delegation-signing key, and a short one is offline-crackable from any observed "
    "delegation token. The PostgreSQL agent store disables auth_hosting, which is what skips "
    "NativeConfig's own length floor, so it is enforced here instead."
)


# The agent mixins never read ``config``; this provider's is the Stack Auth one.
class StackAuthAgentProvider(StackAuthProvider, StackAuthAgentMixin):  # type: ignore[misc]
    """Stack Auth for users and organisations, PostgreSQL for agents."""

    def __init__(self, config: StackAuthConfig) -> None:
        if not config.database_url:
            raise ConfigurationError(_ERR_NO_DATABASE_URL)
        if not config.secret_key:
            raise ConfigurationError(_ERR_NO_SECRET_KEY)
        if len(config.secret_key) < _MIN_SECRET_KEY_LENGTH:
            raise ConfigurationError(_ERR_SHORT_SECRET_KEY)
        super().__init__(config)
        self._db_config = self._build_db_config(config)
        self._db = NativeBaseMixin(self._db_config)

    @staticmethod
    def _build_db_config(config: StackAuthConfig) -> NativeConfig:
        """The agent store's settings: the schema, the pooler in front of it and the agent
        registry, every feature off."""
        return NativeConfig(
            database_url=config.database_url or "",
            secret_key=config.secret_key or "",
            db_schema=config.db_schema,
            auto_create_tables=config.auto_create_tables,
            pooler=config.pooler,
            enable_auth_hosting=False,
            enable_api_key_provider=False,
            enable_third_party_provider=False,
            enable_partner_registry=False,
            enable_audit_log=False,
            auto_create_default_org=False,
            auto_seed_standard_roles=False,
        )

    @property
    def _session_factory(self) -> async_sessionmaker[AsyncSession]:
        return self._db._session_factory

    @property
    def engine(self) -> AsyncEngine:
        return self._db.engine

    @property
    def db_config(self) -> NativeConfig:
        return self._db_config

    async def _ensure_tables(self) -> None:
        await self._db._ensure_tables()

    async def initialize(self) -> None:
        """Prepare the agent store's PostgreSQL tables."""
        await self._db.initialize()

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        """Register the agent, first mirroring its owner and operator organisation."""
        mirrored = await self._mirror_owner_and_organization(registration)
        if mirrored.is_err:
            return Result.err(mirrored.error)
        return await super().register_agent(registration)

    async def _mirror_owner_and_organization(self, registration: AgentRegistration) -> Result[None]:
        owner_id = registration.owner_user_id
        team_id = registration.operator_org_id
        team = await self._client.get_team(team_id)
        owner = await self._client.get_user_by_id(owner_id)
        if not (team and owner and await self._is_member(team_id, user_id=owner_id)):
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Cannot register agent '{registration.name}': Stack Auth does not confirm that "
                f"owner_user_id '{owner_id}' is a member of the team operator_org_id "
                f"'{team_id}'. Name an existing team and one of its members.",
            )
        await self._ensure_tables()
        name = team.get("display_name") if team else None
        async with self._session_factory() as session:
            await session.execute(
                insert(OrganizationModel)
                .values(
                    id=team_id,
                    name=name if isinstance(name, str) and name else team_id,
                    slug=team_id,
                )
                .on_conflict_do_nothing()
            )
            await session.execute(
                insert(UserModel)
                .values(id=owner_id, username=owner_id, organization_id=team_id)
                .on_conflict_do_nothing()
            )
            await session.commit()
        return Result.ok(None)

    async def health_check(self) -> bool:
        """True only when both Stack Auth and the agent store are healthy; both are asked."""
        stack_auth = await super().health_check()
        store = await self._db.health_check()
        return stack_auth and store

    async def close(self) -> None:
        """Close the Stack Auth client, then the agent store's engine, even if the first fails."""
        try:
            await super().close()
        finally:
            await self._db.close()
