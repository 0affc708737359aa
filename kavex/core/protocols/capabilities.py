"""The optional roads beyond the contracts, one protocol each: what a provider (or, for the
last three, a gateway) may offer, and what is taken where it is offered.

A provider written to the contracts alone is served by their published methods; one that
also has a road below is given it. A road that does the work of published methods
(``STANDS_FOR``) is taken only while each of them is, on the provider at hand, the library's
own function (``takes_road``, by the rule of ``kavex.core.method_overrides.stands_for``): an
application that replaced one, in a class of its own or on the instance, has its own answer
asked. Such a road also stands for each optional road whose questions it answers at once
(``covering``: the chain's one read for a provider's own ``get_user_standing`` or
``read_agent_sponsors``), so that one an application adds is asked in every configuration.
Each road asks it where and when it is taken, on every call: what the provider's
classes tell is decided once per class, and an attribute set on the instance, before or
after a gateway was built on it, counts from the next call on. Of these roads a gateway
fixes when it is built only which of its slots share one store (the session and chain-state
roads need that). Code that is handed a provider or a gateway per call asks ``offers``, which
decides once per kind of object. ``SupportsInitialize``, in the package entry, is one more
such road: a provider that prepares its resources at start-up.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

from kavex.core.method_overrides import stands_for

if TYPE_CHECKING:
    from collections.abc import Iterable, Sequence

    from kavex.core.protocols.audit import AuditHandler
    from kavex.core.types.agent import AgentIdentity
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.auth import AuthToken, ExternalIdentity, SessionUser
    from kavex.core.types.delegation import ChainState, CheckedDelegation, DelegationChain
    from kavex.core.types.result import Result
    from kavex.core.types.user import User

__all__ = [
    "STANDS_FOR",
    "covering",
    "ChecksApiKeyStanding",
    "ChecksDelegationWithAgents",
    "ChecksSessionWithPermissions",
    "SupportsApiKeyForProof",
    "SupportsAuditHandler",
    "SupportsChainState",
    "SupportsClose",
    "SupportsGetAgents",
    "SupportsHealthCheck",
    "SupportsLoginSession",
    "SupportsNonceRenewal",
    "SupportsSessionWithPermissions",
    "SupportsSponsorLookup",
    "SupportsUserStanding",
    "offers",
    "takes_road",
]

# What ``offers`` decided, by kind of object and road.
_OFFERED: dict[tuple[type, type], bool] = {}


def offers(obj: object, road: type) -> bool:
    """Whether ``obj`` offers ``road`` (one of the protocols here), as its kind does: decided
    once per kind, since a protocol test is too slow for a request's path."""
    kind = type(obj)
    offered = _OFFERED.get((kind, road))
    if offered is None:
        offered = _OFFERED[kind, road] = issubclass(kind, road)
    return offered


@runtime_checkable
class SupportsSessionWithPermissions(Protocol):
    """A session provider that reads the user's permission names with the session: one round
    trip for a session check and the permission checks after it, taken where the provider is
    also the gateway's user store."""

    async def validate_session_with_permissions(
        self, access_token: str, organization_id: str
    ) -> SessionUser | None:
        """``validate_session``'s user with the names of its permissions in the organisation;
        None where ``validate_session`` answers None."""
        ...


@runtime_checkable
class SupportsLoginSession(Protocol):
    """A session provider that holds a login's session to what the login verified: the
    gateway's logins open their sessions here instead of with ``create_session``."""

    async def create_login_session(
        self, user: User, organization_id: str, identity: ExternalIdentity
    ) -> AuthToken:
        """The session of a login that yielded ``identity``; an ``AuthenticationError`` when
        what the login verified no longer holds."""
        ...


@runtime_checkable
class SupportsApiKeyForProof(Protocol):
    """An API key store whose ``validate_api_key`` refuses keys bound to a client key: this
    road admits them, for a caller that checks the proof of possession itself."""

    async def validate_api_key_for_proof(self, key: str) -> ApiKeyIdentity | None:
        """The identity of the key, bound or not; None for a key that is not one."""
        ...


@runtime_checkable
class SupportsGetAgents(Protocol):
    """An agent provider that reads several agents at once: a delegation chain's agents in one
    look-up, not a ``get_agent`` each."""

    async def get_agents(self, agent_ids: Sequence[str]) -> dict[str, AgentIdentity]:
        """The registered agents of these ids, by id; an id of no agent is left out."""
        ...


@runtime_checkable
class SupportsChainState(Protocol):
    """A user store that reads a delegation chain's state in one read: its agents, its
    organisation, the user at its root and the session it began from; taken where the store
    also holds the organisations and the sessions."""

    async def read_chain_state(
        self,
        agent_ids: Sequence[str],
        organization_id: str | None,
        user_id: str | None,
        session_id: str | None,
    ) -> ChainState | None:
        """The chain's state, or None where the store cannot tell it in one read (then each
        part is asked on its own)."""
        ...


@runtime_checkable
class SupportsSponsorLookup(Protocol):
    """An agent provider that tells whether its agents' owners still stand behind them, looked
    for where its back end keeps the users who own them (a realm whose agents answer for
    every organisation, say), by the rule of ``kavex.core.delegation.liveness.read_sponsors``;
    without it the owners are asked of the gateway's user store."""

    async def read_agent_sponsors(
        self, chain: DelegationChain, agents: Iterable[AgentIdentity]
    ) -> dict[str, bool]:
        """By agent id, whether each agent's owner stands behind it for ``chain``."""
        ...


@runtime_checkable
class SupportsUserStanding(Protocol):
    """A user store that tells whether a user stands (exists, active and at home in an
    organisation) more cheaply than ``get_user_by_id``, which also reads her permissions; the
    liveness checks of delegation chains ask it for their roots and sponsors."""

    async def get_user_standing(self, user_id: str, organization_id: str) -> User | None:
        """The user as ``get_user_by_id`` finds her, her permissions left unread; None
        where ``get_user_by_id`` would answer none."""
        ...


@runtime_checkable
class SupportsAuditHandler(Protocol):
    """A provider that makes an audit handler of its own, wired in by a gateway built without
    audit settings."""

    def create_audit_handler(self) -> AuditHandler | None:
        """The handler, or None when the provider keeps no audit trail."""
        ...


@runtime_checkable
class SupportsClose(Protocol):
    """A provider that holds resources (connections, clients) to release at shutdown."""

    async def close(self) -> None:
        """Release the provider's resources."""
        ...


@runtime_checkable
class SupportsHealthCheck(Protocol):
    """A provider that reports its health; every contract but the DPoP one declares it."""

    async def health_check(self) -> bool:
        """Whether the provider can serve now."""
        ...


@runtime_checkable
class ChecksSessionWithPermissions(Protocol):
    """A gateway that answers a session check with the user's permission names; a stand-in
    gateway may offer the plain check only."""

    async def validate_session_with_permissions(
        self, access_token: str, organization_id: str
    ) -> Result[SessionUser]:
        """The session's user, with its permission names where they could be read."""
        ...


@runtime_checkable
class ChecksDelegationWithAgents(Protocol):
    """A gateway that answers a delegation token check with the agent records it read; a
    stand-in gateway may offer the plain check only."""

    async def validate_delegation_token_with_agents(self, token: str) -> Result[CheckedDelegation]:
        """The checked token, with the records of the agents its check read."""
        ...


@runtime_checkable
class ChecksApiKeyStanding(Protocol):
    """A gateway that holds an API key's identity, as its key store's ``validate_api_key``
    answered a web guard, to the standing of the key's user and organisation; a stand-in
    gateway may offer the key store's answer only."""

    async def _standing_api_key(self, identity: ApiKeyIdentity) -> ApiKeyIdentity | None:
        """``identity`` while its user and organisation stand; None where she does not, and
        ``OrganizationInactiveError`` raised where the organisation does not."""
        ...


# Each road that does the work of published methods: its method, and the methods it answers for.
_DOES_THE_WORK_OF: dict[type, tuple[str, tuple[str, ...]]] = {
    SupportsSessionWithPermissions: (
        "validate_session_with_permissions",
        ("validate_session", "check_permission", "get_user_permissions"),
    ),
    SupportsLoginSession: ("create_login_session", ("create_session",)),
    SupportsApiKeyForProof: ("validate_api_key_for_proof", ("validate_api_key",)),
    SupportsGetAgents: ("get_agents", ("get_agent",)),
    SupportsUserStanding: ("get_user_standing", ("get_user_by_id",)),
    SupportsChainState: (
        "read_chain_state",
        (
            "get_agents",
            "get_agent",
            "get_organization",
            "get_user_by_id",
            "get_organization_members",
            "get_active_sessions",
        ),
    ),
}
# An optional road taken wherever it is offered (its provider's own way of telling), and the
# published look-ups whose questions it answers.
_ANSWERS: dict[type, tuple[str, tuple[str, ...]]] = {
    **_DOES_THE_WORK_OF,
    SupportsSponsorLookup: ("read_agent_sponsors", ("get_user_by_id", "get_organization_members")),
}


def covering(published: Iterable[str]) -> tuple[str, ...]:
    """``published`` and the method of every optional road (of ``_ANSWERS``) whose questions
    all lie among them: a road that answers those questions at once would skip that road, so
    it stands for it too, and an application's own road of them is asked."""
    names = tuple(published)
    return names + tuple(
        method
        for method, answered in _ANSWERS.values()
        if method not in names and set(answered) <= set(names)
    )


# Each road that does the work of published methods: its method, and the methods it answers for,
# the optional roads whose questions it answers among them.
STANDS_FOR: dict[type, tuple[str, tuple[str, ...]]] = {
    road: (method, tuple(name for name in covering(published) if name != method))
    for road, (method, published) in _DOES_THE_WORK_OF.items()
}


def takes_road(obj: object, road: type) -> Any:
    """``obj`` where it offers ``road`` (one of ``STANDS_FOR``) and each published method the
    road answers for is, on ``obj``, the library's own (``stands_for``); else None, and the
    published methods are asked. Asked each time the road would be taken."""
    if obj is None or not offers(obj, road):
        return None
    method, published = STANDS_FOR[road]
    return obj if stands_for(obj, method, published) else None


@runtime_checkable
class SupportsNonceRenewal(Protocol):
    """A DPoP provider that says when the answer to an accepted proof must carry a new
    server nonce. Without it, every answer to a proof that carried a nonce sends a fresh
    one from ``generate_nonce`` (its nonces may serve one proof each)."""

    async def renewed_nonce(self, nonce: str | None) -> str | None:
        """A fresh nonce for the answer to an accepted proof that carried ``nonce``; None
        when the client may go on with the one it has."""
        ...
