"""Agents for a Stack Auth provider: the native agent registry and delegation tokens, plus
delegation from a Stack Auth user's access token.

Stack Auth's access tokens are opaque, so a delegation by a Stack Auth user starts with a check
of the token at Stack Auth and a short principal token minted for that user. The delegation is
bound to the target agent's organisation, which must be a team the user is a member of, and it
grants at most what the user holds in that team: the user's permission ids there are the ceiling
of every scope asked for.
"""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from typing import Any

from kavex.core.delegation.liveness import read_agents, read_sponsors
from kavex.core.delegation.principal_tokens import decode_principal_token, mint_principal_jwt
from kavex.core.protocols.capabilities import SupportsUserStanding, takes_road
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.delegation import DelegationChain, DelegationScope
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.user import User
from kavex.providers.native.mixins.agent import NativeAgentMixin
from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.mappers import permission_ids_in_team, stack_auth_user_id

__all__ = ["StackAuthAgentMixin"]

logger = logging.getLogger(__name__)

_PRINCIPAL_TOKEN_LIFETIME = 60
_NOT_A_KAVEX_JWT = (
    "Token is not a valid Kavex JWT. For StackAuth user tokens, use "
    "create_delegation_token_from_stackauth() or validate via StackAuth API before delegation."
)


@checks_text_arguments
class StackAuthAgentMixin(NativeAgentMixin):
    """The native agent operations, with delegation from Stack Auth user tokens."""

    _client: StackAuthClient
    # The membership rule and the member look-up (without permissions) of the Stack Auth
    # provider this mixin is composed with.
    _is_member: Callable[..., Awaitable[bool]]
    get_user_by_id: Callable[[str, str], Awaitable[User | None]]

    async def _delegation_agents(
        self, chain: DelegationChain, agent_ids: Sequence[str]
    ) -> tuple[dict[str, AgentIdentity], Mapping[str, bool]]:
        """The agents from the agent store; whether their sponsors stand behind them from
        Stack Auth, which alone knows who is still a member of which team (the store's rows
        for the owners only mirror what registration saw)."""
        # Each read at once stands for its published look-up only while that is the library's.
        registry: Any = self  # composed with the provider's published agent look-ups
        agents = await read_agents(registry, agent_ids)
        return agents, await self.read_agent_sponsors(chain, agents.values())

    async def read_agent_sponsors(
        self, chain: DelegationChain, agents: Iterable[AgentIdentity]
    ) -> dict[str, bool]:
        """Whether each agent's owner stands behind it: a member of the agent's team, as Stack
        Auth tells of the user. A user is at home in every team it is a member of, so no
        listing of the team's members is read for a sponsor who left it: a refused
        delegation costs what an accepted one does."""
        # The look-up without permissions stands for get_user_by_id while that is the library's.
        standing = takes_road(self, SupportsUserStanding)
        read = self.get_user_by_id if standing is None else standing.get_user_standing
        return await read_sponsors(read, chain, agents)

    def _decode_principal_token(
        self, token: str, secret_key: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        decoded = decode_principal_token(token, secret_key, principal_scope=principal_scope)
        if decoded.is_ok or decoded.error.code == ErrorCode.DELEGATION_TOKEN_EXPIRED:
            return decoded
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, _NOT_A_KAVEX_JWT)

    async def create_delegation_token_from_stackauth(
        self,
        stackauth_access_token: str,
        agent_id: str,
        task: Any,
        scope: Any,
        secret_key: str,
        *,
        agent: Any | None = None,
    ) -> Result[Any]:
        """A delegation token for ``agent_id``, on behalf of the holder of a Stack Auth token.

        The agent must belong to a team the user is a member of and holds permissions in, and
        the scopes asked for must lie within those permissions.
        """
        user = await self._client.get_current_user(stackauth_access_token)
        if user is None:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, "StackAuth token is invalid or expired."
            )
        user_id = stack_auth_user_id(user)
        resolved = await self._resolve_and_validate_agent(agent_id, agent)
        if resolved.is_err:
            return Result.err(resolved.error)
        target: AgentIdentity = resolved.value
        organization_id = target.operator_org_id
        member = await self._is_member(organization_id, access_token=stackauth_access_token)
        items = (
            await self._client.get_user_team_permissions(stackauth_access_token) if member else []
        )
        held = permission_ids_in_team(items, organization_id)
        if not held:
            return Result.err_from_code(
                ErrorCode.PERMISSION_DENIED,
                f"StackAuth user holds no permission in organisation '{organization_id}', the "
                f"organisation of agent '{agent_id}': a user can only delegate to an agent of a "
                "team it belongs to.",
            )
        # The user's token in the agent's organisation: the chain stays there, and ends when
        # the user is deleted or leaves that team.
        principal_token = mint_principal_jwt(
            user_id, secret_key, _PRINCIPAL_TOKEN_LIFETIME, organization_id=organization_id
        )
        return await self.create_delegation_token(
            principal_token=principal_token,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            principal_scope=DelegationScope(scopes=held),
            agent=target,
        )
