"""Delegation: scopes handed to an agent for a task, the chain behind it, and its token."""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime
from enum import Enum
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias, TypedDict

from pydantic import BaseModel, ConfigDict, Field, field_validator

from kavex.core.scopes import scopes_not_within
from kavex.core.types.json_value import json_value_problem

if TYPE_CHECKING:
    from kavex.core.types.agent import AgentIdentity

__all__ = [
    "PrincipalType",
    "DelegationScope",
    "DelegationLink",
    "DelegationChain",
    "TaskContext",
    "DelegationToken",
    "CheckedDelegation",
    "ChainState",
    "DelegationChainLinkDict",
    "DelegationJWTPayload",
    "ConstraintValue",
]

# The value one key of a token's resource constraints must have.
ConstraintValue: TypeAlias = str | int | bool

# Bounds of what a delegation token may carry: a positive lifetime of a year at most, and a
# budget that any peer can read as a 64-bit integer.
_MAX_LIFETIME_SECONDS = 366 * 24 * 3600
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _require_portable_json(value: dict[str, Any] | None, name: str) -> None:
    """Refuse, naming ``name``, a mapping that cannot be signed into a token."""
    problem = None if value is None else json_value_problem(value)
    if problem is not None:
        raise ValueError(f"{name} {problem}; use plain JSON values (text, numbers, lists, objects)")


class PrincipalType(str, Enum):
    """The kinds of principal that can take part in a delegation chain."""

    USER = "user"
    API_KEY = "api_key"
    AGENT = "agent"


class DelegationScope(BaseModel):
    """What a principal grants an agent in one delegation."""

    scopes: list[str]
    resource_constraints: dict[str, Any] = Field(default_factory=dict)
    # A ceiling compared parent against child when issuing; counting actions is the consumer's.
    max_actions: int | None = Field(default=None, ge=_INT64_MIN, le=_INT64_MAX)
    expires_in_seconds: int = Field(default=3600, gt=0, le=_MAX_LIFETIME_SECONDS)

    @field_validator("resource_constraints")
    @classmethod
    def _constraints_fit_a_token(cls, value: dict[str, Any]) -> dict[str, Any]:
        _require_portable_json(value, "resource_constraints")
        return value


class DelegationLink(BaseModel):
    """One principal of a chain, with the scope granted at that point."""

    principal_id: str
    principal_type: PrincipalType
    delegated_at: datetime
    scope: DelegationScope
    # The root user's profile claims, carried in the signed chain; none for other principals.
    profile: dict[str, Any] | None = None
    # An agent's link: when the agent it was issued to was registered, so that a later
    # registration under the same id holds no token of an earlier one. None in older tokens.
    registered_at: datetime | None = None

    @field_validator("profile")
    @classmethod
    def _profile_fits_a_token(cls, value: dict[str, Any] | None) -> dict[str, Any] | None:
        _require_portable_json(value, "profile")
        return value


class DelegationChain(BaseModel):
    """The links from the principal who started a chain to the acting agent.

    ``max_depth`` is enforced by whoever issues delegations, not by this record.
    """

    links: list[DelegationLink]
    task_id: str
    max_depth: int = 5
    # The organisation the chain began in, and the native session it began from: what ends
    # either ends the chain. None in chains of tokens that carry neither.
    organization_id: str | None = None
    root_session_id: str | None = None
    # Whether the root is a user (not a service name): the chain ends when that user is no
    # longer active at home in the chain's organisation. False in tokens that do not say.
    root_user: bool = False

    @property
    def depth(self) -> int:
        return len(self.links)

    @property
    def root_principal(self) -> DelegationLink:
        return self.links[0]

    @property
    def leaf_principal(self) -> DelegationLink:
        return self.links[-1]

    def effective_scopes(self) -> set[str]:
        """The scopes the acting agent may use: each link can only narrow what came before.

        A link holding exactly ["*"] does not constrain. A scope survives a later link only if
        it stays within that link's scopes, so a wildcard survives only a link holding "*" or
        the same wildcard: "*:*" keeps neither "calendar:*" nor "*:read".
        """
        if not self.links:
            return set()
        result: set[str] | None = None
        for link in self.links:
            granted = link.scope.scopes
            if granted == ["*"]:
                continue
            if result is None:
                result = set(granted)
            else:
                result -= set(scopes_not_within(result, granted))
        return {"*"} if result is None else result


class TaskContext(BaseModel):
    """The task a delegation serves."""

    id: str
    purpose: str
    # Documented levels: "standard", "confidential", "restricted".
    data_sensitivity: str = "standard"
    metadata: dict[str, Any] = Field(default_factory=dict)


class DelegationToken(BaseModel):
    """An issued or accepted delegation token beside what it carries.

    Expiry and consistency with the chain are judged where tokens are decoded.
    """

    # Validation errors would otherwise quote the token.
    model_config = ConfigDict(hide_input_in_errors=True)

    token: str = Field(repr=False)
    chain: DelegationChain
    scope: DelegationScope
    task: TaskContext
    issued_at: datetime
    expires_at: datetime
    agent_id: str


class CheckedDelegation(NamedTuple):
    """A delegation token that passed its checks, with the registry's records of the agents
    of its chain (and of its holder) read to check it."""

    token: DelegationToken
    agents: Mapping[str, AgentIdentity]


class ChainState(NamedTuple):
    """What a store holds of a delegation chain, read at once: the registered agents of the
    ids asked about, by id; whether the chain's organisation is active (None: no such
    organisation, or none asked about); whether the user at its root is active (None: no such
    user at home there, or none asked about); whether the session it began from is open
    (None: none asked about); and, by id of those agents, whether each one's owner still stands
    behind it, active and of its organisation (None: a store that does not tell, whose users
    are asked then)."""

    agents: Mapping[str, AgentIdentity]
    organization_active: bool | None
    user_active: bool | None
    session_open: bool | None
    sponsored: Mapping[str, bool] | None = None


class DelegationChainLinkDict(TypedDict):
    """One entry of a token's "delegation_chain" claim (the encoder adds "profile" when set)."""

    principal_id: str
    principal_type: str
    delegated_at: str
    scopes: list[str]


class DelegationJWTPayload(TypedDict, total=False):
    """The claims of a delegation token; "scope" is a list, not RFC 8693's spaced string."""

    sub: str
    iss: str
    aud: str
    iat: int
    exp: int
    task_id: str
    task_purpose: str
    data_sensitivity: str
    scope: list[str]
    resource_constraints: dict[str, Any]
    max_actions: int | None
    act: dict[str, Any]
    delegation_chain: list[DelegationChainLinkDict]
    org_id: str
    root_sid: str
    root_user: bool
