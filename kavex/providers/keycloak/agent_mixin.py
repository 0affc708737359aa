"""Agents as confidential clients of the Keycloak realm, and their delegation tokens.

An agent's id is "agent:" and the slug of its name; what the library knows of it beyond the
client's own members lives in five client attributes. Delegation tokens are the library's own
HS256 tokens: issuing one reads the realm, checking one does not, so any provider that shares
the secret key validates them and a caller that must honour a later revocation looks the
agent up again.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

import jwt

from kavex.core.caller_text import shown_text
from kavex.core.delegation.attenuation import validate_scope_attenuation
from kavex.core.delegation.issuance import choose_delegation_target, issue_delegation
from kavex.core.delegation.liveness import read_each_agent, read_sponsors
from kavex.core.delegation.principal_tokens import (
    decode_principal_token,
    extract_profile_from_claims,
)
from kavex.core.delegation.reading import read_delegation_token
from kavex.core.delegation.standing import (
    chain_agent_ids,
    refuse_inactive_chain,
    refuse_unsponsored_chain,
)
from kavex.core.exceptions import ProviderError
from kavex.core.text_arguments import checks_text_arguments, empty_is_unfiltered
from kavex.core.types.agent import (
    AgentIdentity,
    AgentRegistration,
    AgentStatus,
    AgentType,
    agent_name_slug,
)
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.result import ErrorCode, Result
from kavex.providers.keycloak.acceptance import accepted_claims, bearer_credential
from kavex.providers.keycloak.client import unstorable_client

if TYPE_CHECKING:
    from kavex.core.delegation.constraints import ResourceConstraintValidator
    from kavex.core.types.user import User
    from kavex.providers.keycloak.client import KeycloakClient
    from kavex.providers.keycloak.config import KeycloakConfig

__all__ = ["KeycloakAgentMixin"]

logger = logging.getLogger(__name__)

_KC_ATTR_AGENT_TYPE = "kavex_agent_type"
_KC_ATTR_OWNER_USER_ID = "kavex_owner_user_id"
_KC_ATTR_MAX_DEPTH = "kavex_max_delegation_depth"
_KC_ATTR_STATUS = "kavex_status"
_KC_ATTR_ALLOWED_SCOPES = "kavex_allowed_scopes"
_KC_ATTR_REGISTERED_AT = "kavex_registered_at"

_KAVEX_JWT_ALG = "HS256"
_INITIAL_CHAIN_MAX_DEPTH = 5
_PRINCIPAL_TOKEN_REJECTED_MSG = (
    "Principal token rejected: it is neither a valid Kavex JWT nor an active Keycloak access "
    "token. Expected either a Kavex session/delegation JWT (HS256, signed with the shared "
    "secret_key) or a live Keycloak access token."
)

_NO_ORGANIZATION_MSG = (
    "Principal token rejected: the Keycloak token names no organisation (its user has no "
    "organization_id attribute) and KeycloakConfig sets no default_organization_id, so it "
    "counts in no organisation and starts no delegation chain. Give the user the attribute, "
    "or configure default_organization_id."
)

_PRINCIPAL_CLAIMS_REFUSED_MSG = (
    "Principal token rejected: the Keycloak token is active but carries no 'sub' claim, or an "
    "organization_id claim Kavex cannot read; it roots no delegation chain. The log says which "
    "and what to change at the realm."
)

_AGENT_ID_PREFIX = "agent:"
_MIN_DEPTH, _MAX_DEPTH = 1, 10


def _attributes(client_data: Mapping[str, Any]) -> dict[str, Any]:
    attributes = client_data.get("attributes")
    return dict(attributes) if isinstance(attributes, Mapping) else {}


def _attribute(attributes: Mapping[str, Any], key: str, default: Any) -> Any:
    """An attribute value: Keycloak answers a string or a list of them depending on the
    endpoint; a list stands for its first element and an empty one for a missing key."""
    if key not in attributes:
        return default
    value = attributes[key]
    if isinstance(value, list):
        return value[0] if value else default
    return value


def _is_agent_client(client_data: Mapping[str, Any]) -> bool:
    return _KC_ATTR_AGENT_TYPE in _attributes(client_data)


def _not_found(agent_id: str) -> Result[Any]:
    return Result.err_from_code(
        ErrorCode.AGENT_NOT_FOUND, f"Agent '{shown_text(agent_id)}' not found."
    )


def _unix_time(value: Any) -> datetime | None:
    """A number of seconds since the epoch as aware UTC; anything else, or out of range, none."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    try:
        return datetime.fromtimestamp(value, timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None


def _registered_at(value: Any) -> datetime | None:
    """The registration instant an agent client keeps; none for a client registered before
    clients kept one, or one whose attribute holds no ISO 8601 instant with its offset."""
    if not isinstance(value, str):
        return None
    try:
        moment = datetime.fromisoformat(value)
    except ValueError:
        return None
    return moment if moment.utcoffset() is not None else None


@checks_text_arguments
class KeycloakAgentMixin:
    """The agent provider protocol served from the Keycloak realm of ``config``.

    The hosting class sets ``_client`` and ``config`` before any operation runs, and looks
    the realm's users up (an agent's sponsor is one of them).
    """

    _client: KeycloakClient
    config: KeycloakConfig
    get_user_by_id: Callable[[str, str], Awaitable[User | None]]
    _user_record: Callable[[Any, str | None], User | None]

    # -- lifecycle -------------------------------------------------------------------------

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        """Create the agent's confidential client, unless one with its id exists."""
        agent_id = _AGENT_ID_PREFIX + self._slugify_name(registration.name)
        name = registration.name
        # The sponsor answers for the agent: an agent of no one, or of a disabled user, would
        # be registered only to have every chain of it refused.
        owner = await self._client.get_user_by_id(registration.owner_user_id)
        if owner is None or owner.get("enabled") is not True:
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Cannot register agent '{shown_text(name)}': owner_user_id "
                f"'{shown_text(registration.owner_user_id)}' names no enabled user of realm "
                f"'{self.config.realm}'. Name the id of an enabled user as the agent's owner.",
            )
        if await self._client.get_client_by_client_id(agent_id) is not None:
            return Result.err_from_code(
                ErrorCode.AGENT_ALREADY_EXISTS,
                f"Agent '{shown_text(name)}' already exists as Keycloak client.",
            )
        representation: dict[str, Any] = {
            "clientId": agent_id,
            "name": name,
            "serviceAccountsEnabled": True,
            "publicClient": False,
            "attributes": {
                _KC_ATTR_AGENT_TYPE: registration.agent_type.value,
                _KC_ATTR_OWNER_USER_ID: registration.owner_user_id,
                _KC_ATTR_MAX_DEPTH: str(registration.max_delegation_depth),
                _KC_ATTR_STATUS: AgentStatus.ACTIVE.value,
                _KC_ATTR_ALLOWED_SCOPES: json.dumps(registration.allowed_scopes),
                # Tells this registration from a later one under the same client id.
                _KC_ATTR_REGISTERED_AT: datetime.now(timezone.utc).isoformat(),
            },
        }
        unstorable = unstorable_client(representation)
        if unstorable is not None:
            # A registration Keycloak cannot keep: the caller's to mend, no outage.
            return Result.err_from_code(
                ErrorCode.VALIDATION_ERROR,
                f"Cannot register agent '{shown_text(name)}' as a Keycloak client: {unstorable}. "
                "Give the agent a shorter name.",
            )
        created = await self._client.create_client(representation)
        if created is None:
            return Result.err_from_code(
                ErrorCode.AGENT_ALREADY_EXISTS,
                f"Failed to create Keycloak client for agent '{shown_text(name)}'.",
            )
        return Result.ok(self._map_keycloak_client_to_agent(created))

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        """The agent whose client id is ``agent_id``; the realm is the only scope."""
        client_data = await self._client.get_client_by_client_id(agent_id)
        if client_data is None or not _is_agent_client(client_data):
            return None
        return self._map_keycloak_client_to_agent(client_data)

    async def get_agents(self, agent_ids: Sequence[str]) -> dict[str, AgentIdentity]:
        """The agents of these ids, by id. Keycloak's Admin REST API looks clients up by one
        client id at a time and has no look-up by a list of them, so this asks once per id,
        the requests running side by side."""
        return await read_each_agent(self.get_agent, agent_ids)

    async def _set_status(
        self, agent_id: str, status: AgentStatus, enabled: bool, verb: str
    ) -> Result[None]:
        client_data = await self._client.get_client_by_client_id(agent_id)
        # Only agent clients change here: the id of any other client is no agent's.
        if client_data is None or not _is_agent_client(client_data):
            return _not_found(agent_id)
        attributes = _attributes(client_data)
        if status is not AgentStatus.REVOKED:
            stored = _attribute(attributes, _KC_ATTR_STATUS, None)
            if stored == AgentStatus.REVOKED.value:
                return Result.err_from_code(
                    ErrorCode.AGENT_REVOKED, f"Agent '{shown_text(agent_id)}' is revoked."
                )
        internal_id = client_data.get("id")
        if not isinstance(internal_id, str) or not internal_id:
            raise ProviderError(
                f"Keycloak answered the client '{shown_text(agent_id)}' without its internal id; "
                "check the realm's client representation."
            )
        attributes[_KC_ATTR_STATUS] = status.value
        if not await self._client.update_client(
            internal_id, {"enabled": enabled, "attributes": attributes}
        ):
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND, f"Failed to {verb} agent '{shown_text(agent_id)}'."
            )
        return Result.ok(None)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Disable the agent's client for good."""
        return await self._set_status(agent_id, AgentStatus.REVOKED, False, "revoke")

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Disable the agent's client until it is reactivated."""
        return await self._set_status(agent_id, AgentStatus.SUSPENDED, False, "suspend")

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Enable a suspended agent's client again; a revoked agent stays revoked."""
        return await self._set_status(agent_id, AgentStatus.ACTIVE, True, "reactivate")

    @empty_is_unfiltered("owner_user_id")
    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """The realm's agents, in Keycloak's order, filtered on the mapped agents."""
        agents: list[AgentIdentity] = []
        for client_data in await self._client.list_clients(search=_AGENT_ID_PREFIX):
            if not _is_agent_client(client_data):
                continue
            agent = self._map_keycloak_client_to_agent(client_data)
            if not include_revoked and agent.status is AgentStatus.REVOKED:
                continue
            if owner_user_id and agent.owner_user_id != owner_user_id:
                continue
            if agent_type is not None and agent.agent_type != agent_type:
                continue
            agents.append(agent)
        return agents

    # -- delegation --------------------------------------------------------------------------

    @staticmethod
    def _is_kavex_signed_jwt(token: str) -> bool:
        """Whether the token's header claims the library's algorithm (nothing is verified)."""
        try:
            header = jwt.get_unverified_header(token)
        except jwt.PyJWTError:
            return False
        return header.get("alg") == _KAVEX_JWT_ALG

    async def _decode_principal_token_async(
        self, token: str, secret_key: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        """The parent delegation context of a library JWT, else of a live Keycloak token.

        Only a token that cannot have been issued by the library goes to Keycloak: a forged
        HS256 token gets no second chance through introspection.
        """
        local = decode_principal_token(token, secret_key, principal_scope)
        if local.is_ok or self._is_kavex_signed_jwt(token):
            return local
        if not isinstance(token, str) or not token.strip():
            return local
        return await self._principal_context_from_keycloak(token, principal_scope)

    async def _principal_context_from_keycloak(
        self, access_token: str, principal_scope: DelegationScope | None = None
    ) -> Result[dict[str, Any]]:
        """A chain of one USER link for an access token that Keycloak reports active."""
        answer = await self._client.introspect_token(access_token)
        if (
            not isinstance(answer, Mapping)
            or answer.get("active") is not True
            or not bearer_credential(answer, access_token, self.config, unbound=True)
        ):
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, _PRINCIPAL_TOKEN_REJECTED_MSG
            )
        claims = accepted_claims(answer, self.config)
        if claims is None:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, _PRINCIPAL_CLAIMS_REFUSED_MSG
            )
        subject, organization_id = claims
        if organization_id is None:
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, _NO_ORGANIZATION_MSG)
        scope = principal_scope if principal_scope is not None else DelegationScope(scopes=["*"])
        link = DelegationLink(
            principal_id=subject,
            principal_type=PrincipalType.USER,
            delegated_at=datetime.now(timezone.utc),
            scope=scope,
            profile=extract_profile_from_claims(answer),
        )
        # The chain is the user's in the organisation the token counts in: it ends with the
        # user, and the web edges hold it to that organisation.
        chain = DelegationChain(
            links=[link],
            task_id="",
            max_depth=_INITIAL_CHAIN_MAX_DEPTH,
            organization_id=organization_id,
            root_user=True,
        )
        return Result.ok(
            {
                "chain": chain,
                "scope": scope,
                "task_id": None,
                "expires_at": _unix_time(answer.get("exp")),
            }
        )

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
        """Append an AGENT link to the principal's chain and sign the delegation token."""
        decoded = await self._decode_principal_token_async(
            principal_token, secret_key, principal_scope
        )
        if decoded.is_err:
            return Result.err(decoded.error)
        parent = decoded.value
        parent_chain: DelegationChain = parent["chain"]
        agents = await self.get_agents([*chain_agent_ids(parent_chain), agent_id])
        live = refuse_inactive_chain(parent_chain, None, agents)
        if live.is_err:
            return Result.err(live.error)
        resolved = choose_delegation_target(
            agent_id, agent, agents.get(agent_id), f"Agent '{shown_text(agent_id)}' not found."
        )
        if resolved.is_err:
            return Result.err(resolved.error)
        sponsored = await self.read_agent_sponsors(parent_chain, agents.values())
        sponsors = refuse_unsponsored_chain(parent_chain, agent_id, agents, sponsored)
        if sponsors.is_err:
            return Result.err(sponsors.error)
        attenuation = validate_scope_attenuation(
            parent["scope"], scope, resource_constraint_validator
        )
        if attenuation.is_err:
            return Result.err(attenuation.error)
        return issue_delegation(
            parent_chain=parent_chain,
            parent_task_id=parent["task_id"],
            parent_expires_at=parent["expires_at"],
            target=resolved.value,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            chain_agents=agents,
        )

    async def validate_delegation_token(
        self, token: str, secret_key: str
    ) -> Result[DelegationToken]:
        """A stateless check: signature, audience and expiry, then the claims read back."""
        return read_delegation_token(token, secret_key)

    async def read_agent_sponsors(
        self, chain: DelegationChain, agents: Iterable[AgentIdentity]
    ) -> dict[str, bool]:
        """Whether each agent's owner stands behind it, looked for where the realm keeps its
        users: a user of the organisation the chain acts in, or, for a chain of no
        organisation (the realm's agents answer for the whole realm), the realm's user
        wherever it is at home."""
        if chain.organization_id is not None:
            return await read_sponsors(self.get_user_by_id, chain, agents)

        async def in_realm(user_id: str, _organization_id: str) -> User | None:
            return self._user_record(await self._client.get_user_by_id(user_id), None)

        return await read_sponsors(in_realm, chain, agents)

    # -- agent records -----------------------------------------------------------------------

    def _map_keycloak_client_to_agent(self, client_data: Mapping[str, Any]) -> AgentIdentity:
        """The agent a client representation holds; a malformed one is a ``ProviderError``."""
        client_id = client_data.get("clientId")
        attributes = _attributes(client_data)
        try:
            status = AgentStatus(_attribute(attributes, _KC_ATTR_STATUS, "active"))
            if client_data.get("enabled") is False and status is AgentStatus.ACTIVE:
                status = AgentStatus.SUSPENDED
            if not isinstance(client_id, str):
                raise ValueError("the client has no clientId")
            return AgentIdentity(
                id=client_id,
                name=client_data["name"] if "name" in client_data else client_id,
                agent_type=AgentType(_attribute(attributes, _KC_ATTR_AGENT_TYPE, "worker")),
                owner_user_id=_attribute(attributes, _KC_ATTR_OWNER_USER_ID, ""),
                operator_org_id=self.config.realm,
                status=status,
                max_delegation_depth=self._safe_parse_depth(
                    _attribute(attributes, _KC_ATTR_MAX_DEPTH, "3")
                ),
                allowed_scopes=self._parse_allowed_scopes(attributes.get(_KC_ATTR_ALLOWED_SCOPES)),
                metadata={"keycloak_internal_id": client_data.get("id", "")},
                created_at=_registered_at(_attribute(attributes, _KC_ATTR_REGISTERED_AT, None)),
            )
        except ValueError as exc:  # the record's validation error is a ValueError too
            raise ProviderError(
                f"The Keycloak client '{client_id}' is not a readable agent: its agent "
                "attributes or members hold values outside their form. Repair the client's "
                "kavex_* attributes in the realm."
            ) from exc

    @staticmethod
    def _parse_allowed_scopes(value: Any) -> list[str]:
        """The scope ceiling; anything unreadable is the empty ceiling, never all scopes."""
        if isinstance(value, list):
            value = value[0] if value else None
        if not isinstance(value, str) or not value:
            return []
        try:
            decoded = json.loads(value)
        except (ValueError, RecursionError):
            return []
        if not isinstance(decoded, list):
            return []
        return [item for item in decoded if isinstance(item, str)]

    @staticmethod
    def _safe_parse_depth(value: Any, default: int = 3) -> int:
        """The delegation depth limit, clamped to 1..10; an unreadable value gives ``default``."""
        try:
            depth = int(value)
        except (TypeError, ValueError, OverflowError):
            text = value.strip().replace("_", "") if isinstance(value, str) else ""
            # Python refuses to convert very long digit strings; they still lie above 10.
            if text.lstrip("+-").isdigit() and len(text) > 1000:
                return _MIN_DEPTH if text.startswith("-") else _MAX_DEPTH
            return default
        return max(_MIN_DEPTH, min(depth, _MAX_DEPTH))

    @staticmethod
    def _slugify_name(name: str) -> str:
        return agent_name_slug(name)
