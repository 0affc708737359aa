"""The outcomes of the credential checks made for one web request, so that each credential is
checked once however many guards, dependencies and authentication classes ask about it.

A web integration keeps one ``RequestChecks`` on each request and drops it with the request.
An entry is found only for the same gateway and the same key (the kind of check and every
value it was made with, the credential included); a finished check's outcome is kept, and so
is an outage it met (``ProviderUnavailableError``, or a gateway answer that says
``PROVIDER_UNAVAILABLE``, raised as that exception), raised again to every later asker instead
of waiting for the provider a second time; so is it to a later check of another credential
that asks the same provider (the gateway's provider object of the slot the kind of check
calls), which could not answer either. A check that asks another provider is still made: a
session store that is down does not refuse the request's API key. A check that raised
anything else is made again by whoever asks next. The checks of a request run under one ``RequestDeadline``:
together they wait for the provider about one of its time-outs, not one each.

A session check may read the user's permission names with the session (one round trip where
the store can); they are kept for the request, and the permission checks of its guards are
answered from them instead of asking the user store again. A delegation check keeps the
record of the token's agent it read, so that the request's agent is not looked up again; the
next request reads it anew, so a revoked agent is refused at once. ``ask_permission`` is the
gateway's grant as ``kavex.core.permission_grant`` asks it, offered here as before.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Hashable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

from kavex.core.access_token_hash import ath_refusal
from kavex.core.dpop_nonces import answer_nonce
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.method_overrides import stands_for
from kavex.core.missing_slot import missing_slot
from kavex.core.permission_grant import ask_permission, decided_grant
from kavex.core.protocols.capabilities import (
    ChecksApiKeyStanding,
    ChecksDelegationWithAgents,
    ChecksSessionWithPermissions,
    offers,
)
from kavex.core.request_deadline import RequestDeadline
from kavex.core.types.result import ErrorCode, Result
from kavex.core.unavailability import outage_named_by, raise_if_unavailable

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.auth import SessionUser
    from kavex.core.types.delegation import CheckedDelegation, DelegationToken
    from kavex.core.types.dpop import DPoPProofClaims
    from kavex.core.types.user import User

__all__ = [
    "Kept",
    "RequestChecks",
    "agent_key",
    "api_key_identity",
    "ask_permission",
    "delegation_key",
    "dpop_proof_key",
    "session_key",
]

T = TypeVar("T")
R = TypeVar("R")


def session_key(token: str, organization_id: str) -> tuple[Hashable, ...]:
    """The key of a bearer session check."""
    return ("bearer", token, organization_id)


def dpop_proof_key(
    proof: str, http_method: str, http_uri: str, access_token: str | None
) -> tuple[Hashable, ...]:
    """The key of a DPoP proof check: the proof, what it was checked against, and the token
    whose hash it was held to (None when none was presented with it)."""
    return ("dpop_proof", proof, http_method, http_uri, access_token)


def delegation_key(token: str) -> tuple[Hashable, ...]:
    """The key of a delegation token check."""
    return ("delegation", token)


def agent_key(agent_id: str) -> tuple[Hashable, ...]:
    """The key of an agent look-up by id."""
    return ("agent", agent_id)


def _permissions_key(user_id: str, organization_id: str) -> tuple[Hashable, ...]:
    return ("permissions", user_id, organization_id)


async def api_key_identity(gateway: IAMGateway, key: str) -> ApiKeyIdentity | None:
    """The identity of ``key`` on the web guards' road without a proof: the answer of the
    gateway's API key provider's ``validate_api_key`` (the caller has checked it is there),
    held by the gateway to the standing of the key's user and organisation (none for a key
    of a user who stands no more, ``OrganizationInactiveError`` for an inactive
    organisation). A stand-in gateway that offers no such check answers as its store."""
    provider: Any = gateway.api_key_provider
    identity: ApiKeyIdentity | None = await outage_named_by(
        "api_key_provider", provider.validate_api_key(key)
    )
    if identity is None or not offers(gateway, ChecksApiKeyStanding):
        return identity
    return await gateway._standing_api_key(identity)


class Kept(NamedTuple):
    """A kept outcome (which may itself be None: a key that matched nothing, say)."""

    outcome: Any


class RequestChecks:
    """The finished credential checks of one request, by gateway and key."""

    def __init__(self) -> None:
        # Each entry holds its gateway, so the gateway's id is not reused while the entry lives.
        self._outcomes: dict[tuple[Hashable, ...], tuple[object, Any]] = {}
        self._deadline = RequestDeadline()

    def kept(self, gateway: object, key: tuple[Hashable, ...]) -> Kept | None:
        """The kept outcome of ``key``, None when there is none; a kept outage, or one another
        check of the same provider met, is raised."""
        entry = self._outcomes.get((id(gateway), *key))
        if entry is None:
            self._raise_outage_met(gateway, key)
            return None
        if isinstance(entry[1], _Outage):
            raise entry[1].error
        return Kept(entry[1])

    def keep(self, gateway: object, key: tuple[Hashable, ...], outcome: Any) -> None:
        self._outcomes[(id(gateway), *key)] = (gateway, outcome)

    def _raise_outage_met(self, gateway: object, key: tuple[Hashable, ...]) -> None:
        entry = self._outcomes.get(_outage_key(gateway, key))
        if entry is not None:
            raise entry[1].error

    def _keep_outage(
        self, gateway: object, key: tuple[Hashable, ...], error: ProviderUnavailableError
    ) -> None:
        self.keep(gateway, key, _Outage(error))
        self._outcomes.setdefault(_outage_key(gateway, key), (gateway, _Outage(error)))

    async def _made(
        self, gateway: object, key: tuple[Hashable, ...], check: Callable[[], Awaitable[T]]
    ) -> T:
        """The outcome of ``check`` under the request's deadline; a gateway answer of an
        outage is raised as the outage, which no asker may take for a refusal. An outage it
        meets is kept for ``key`` and for the gateway's later checks."""
        try:
            with self._deadline.in_force():
                outcome = await check()
            if isinstance(outcome, Result):
                raise_if_unavailable(outcome)
        except ProviderUnavailableError as exc:
            self._keep_outage(gateway, key, exc)
            raise
        return outcome

    async def _made_and_kept(
        self, gateway: object, key: tuple[Hashable, ...], check: Callable[[], Awaitable[T]]
    ) -> T:
        outcome = await self._made(gateway, key, check)
        self.keep(gateway, key, outcome)
        return outcome

    async def once(
        self, gateway: object, key: tuple[Hashable, ...], check: Callable[[], Awaitable[T]]
    ) -> T:
        """The kept outcome, else the outcome of ``check``, kept for the next caller."""
        found = self.kept(gateway, key)
        if found is not None:
            kept: T = found.outcome
            return kept
        return await self._made_and_kept(gateway, key, check)

    async def session(
        self, gateway: IAMGateway, token: str, organization_id: str, *, with_permissions: bool
    ) -> Result[User]:
        """``IAMGateway.validate_session``'s answer, checked once; ``with_permissions`` reads
        the user's permission names with it where the gateway can, for ``holds_permission``."""

        def names(checked: SessionUser) -> Iterator[tuple[tuple[Hashable, ...], Any]]:
            if checked.permissions is not None:
                yield _permissions_key(checked.user.id, organization_id), checked.permissions

        return await self._once_reading_more(
            gateway,
            session_key(token, organization_id),
            lambda: gateway.validate_session(token, organization_id),
            # A stand-in gateway (a test double, say) may offer the plain check only.
            gateway.validate_session_with_permissions
            if with_permissions and offers(gateway, ChecksSessionWithPermissions)
            else None,
            token,
            organization_id,
            answer=lambda checked: checked.user,
            also=names,
        )

    async def dpop_proof(
        self,
        gateway: IAMGateway,
        proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        """The DPoP provider's check of the request's ``proof`` (against the request's method
        and URL, and ``access_token``'s hash when one is presented with it), made once: a
        second check would find the proof's nonce spent and its ``jti`` seen. A proof passed
        for the request held to another credential, or to none, answers for it here: held to
        none, as it is; held to ``access_token``, when its ``ath`` is that token's."""
        provider = gateway.dpop_provider
        if provider is None:
            return Result.err(missing_slot("dpop_provider", "checking DPoP proofs"))
        key = dpop_proof_key(proof, http_method, http_uri, access_token)
        found = self.kept(gateway, key)
        if found is not None:
            kept: Result[DPoPProofClaims] = found.outcome
            return kept
        passed = self._passed_proof(gateway, key[:-1])
        if passed is not None:
            refusal = ath_refusal(passed.ath, access_token)
            answer: Result[DPoPProofClaims] = (
                Result.ok(passed)
                if refusal is None
                else Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, refusal)
            )
            self.keep(gateway, key, answer)
            return answer
        return await self._made_and_kept(
            gateway,
            key,
            lambda: outage_named_by(
                "dpop_provider",
                provider.validate_dpop_proof(
                    dpop_proof=proof,
                    http_method=http_method,
                    http_uri=http_uri,
                    access_token=access_token,
                ),
            ),
        )

    def _passed_proof(
        self, gateway: object, checked: tuple[Hashable, ...]
    ) -> DPoPProofClaims | None:
        """The claims of a proof check of this request that ``checked`` (the key of a proof
        check, without its credential) begins and that passed, held to whichever credential."""
        for key, (_, outcome) in self._outcomes.items():
            if key[0] == id(gateway) and key[1:-1] == checked:
                if isinstance(outcome, Result) and outcome.is_ok:
                    claims: DPoPProofClaims = outcome.value
                    return claims
        return None

    async def answer_nonce(self, gateway: IAMGateway) -> str | None:
        """The ``DPoP-Nonce`` the answer to this request sends once a proof of it passed
        (``kavex.core.dpop_nonces.answer_nonce``), the same to every asker; None without a
        passed proof."""
        passed = next(
            (
                outcome.value
                for (gateway_id, kind, *_), (_, outcome) in self._outcomes.items()
                if gateway_id == id(gateway)
                and kind == "dpop_proof"
                and isinstance(outcome, Result)
                and outcome.is_ok
            ),
            None,
        )
        if passed is None:
            return None
        return await self.once(
            gateway, ("dpop_nonce",), lambda: answer_nonce(gateway.dpop_provider, passed)
        )

    def checked_dpop_proof(
        self,
        gateway: object,
        proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> DPoPProofClaims | None:
        """The claims of ``proof`` that ``dpop_proof`` found for this request; None when it
        was not checked here, or was refused."""
        found = self.kept(gateway, dpop_proof_key(proof, http_method, http_uri, access_token))
        if found is None or not isinstance(found.outcome, Result) or found.outcome.is_err:
            return None
        claims: DPoPProofClaims = found.outcome.value
        return claims

    async def dpop_session(
        self,
        gateway: IAMGateway,
        token: str,
        organization_id: str,
        proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        """``IAMGateway.validate_session_with_dpop``'s answer, checked once. The proof is
        checked through ``dpop_proof``, whose claims stay kept for the route (to start a
        delegation with, say), then the session with ``validate_session_with_proof``; a
        gateway without that check, or whose ``validate_session_with_dpop`` was replaced, is
        asked ``validate_session_with_dpop`` itself, and keeps no claims."""
        key = ("dpop", token, organization_id, proof)
        if not stands_for(gateway, "validate_session_with_proof", ("validate_session_with_dpop",)):
            return await self.once(
                gateway,
                key,
                lambda: gateway.validate_session_with_dpop(
                    access_token=token,
                    organization_id=organization_id,
                    dpop_proof=proof,
                    http_method=http_method,
                    http_uri=http_uri,
                ),
            )

        async def check() -> Result[User]:
            claims = await self.dpop_proof(gateway, proof, http_method, http_uri, token)
            if claims.is_err:
                return Result.err(claims.error)
            return await gateway.validate_session_with_proof(token, organization_id, claims.value)

        return await self.once(gateway, key, check)

    async def api_key_with_proof(
        self,
        gateway: IAMGateway,
        key: str,
        proof: str | None,
        http_method: str,
        http_uri: str,
        organization_id: str | None,
    ) -> Result[ApiKeyIdentity]:
        """``IAMGateway.validate_api_key_with_proof``'s answer, a bound key's proof checked
        through ``dpop_proof`` with the key as its access token, so that a route asking for
        the proof's claims too finds them; a gateway whose ``validate_api_key_with_proof``
        was replaced is asked it, and checks the proof itself."""
        if not stands_for(
            gateway, "_api_key_with_proof_checked_by", ("validate_api_key_with_proof",)
        ):
            return await gateway.validate_api_key_with_proof(
                key,
                http_method=http_method,
                http_uri=http_uri,
                dpop_proof=proof,
                organization_id=organization_id,
            )
        return await gateway._api_key_with_proof_checked_by(
            key,
            proof,
            organization_id,
            lambda checked: self.dpop_proof(gateway, checked, http_method, http_uri, key),
        )

    async def delegation(self, gateway: IAMGateway, token: str) -> Result[DelegationToken]:
        """``IAMGateway.validate_delegation_token``'s answer, checked once; the agent of the
        token the check read is kept for ``agent_key`` where the gateway tells it."""

        def holder(checked: CheckedDelegation) -> Iterator[tuple[tuple[Hashable, ...], Any]]:
            agent_id = checked.token.agent_id
            agent = checked.agents.get(agent_id)
            if agent is not None:
                yield agent_key(agent_id), agent

        return await self._once_reading_more(
            gateway,
            delegation_key(token),
            lambda: gateway.validate_delegation_token(token),
            gateway.validate_delegation_token_with_agents
            if offers(gateway, ChecksDelegationWithAgents)
            else None,
            token,
            answer=lambda checked: checked.token,
            also=holder,
        )

    async def _once_reading_more(
        self,
        gateway: object,
        key: tuple[Hashable, ...],
        plain: Callable[[], Awaitable[Result[T]]],
        richer: Callable[..., Awaitable[Result[R]]] | None,
        *arguments: Any,
        answer: Callable[[R], T],
        also: Callable[[R], Iterable[tuple[tuple[Hashable, ...], Any]]],
    ) -> Result[T]:
        """``plain``'s answer, checked once; where the gateway offers the ``richer`` check
        (called with ``arguments``), its ``answer`` instead, and what ``also`` draws from it
        kept for the request under keys of their own."""
        found = self.kept(gateway, key)
        if found is not None:
            kept: Result[T] = found.outcome
            return kept
        if richer is None:
            return await self._made_and_kept(gateway, key, plain)
        checked: Result[R] = await self._made(gateway, key, lambda: richer(*arguments))
        if checked.is_ok:
            for extra_key, extra in also(checked.value):
                self.keep(gateway, extra_key, extra)
        outcome = checked.map(answer)
        self.keep(gateway, key, outcome)
        return outcome

    def known_grant(
        self, gateway: object, user_id: str, permission: str, organization_id: str
    ) -> bool | None:
        """Whether the permission is among the user's names read with this request's session;
        None when none were read."""
        held = self.kept(gateway, _permissions_key(user_id, organization_id))
        return None if held is None else permission in held.outcome

    async def holds_permission(
        self, gateway: IAMGateway, user: User, permission: str, organization_id: str | None
    ) -> bool:
        """Whether ``user`` holds the permission in the organisation, as
        ``kavex.core.permission_grant`` decides: the names read with this request's session
        answer in place of the gateway when there are. A failure to answer is raised."""
        decided = decided_grant(
            user,
            permission,
            organization_id,
            lambda organization: self.known_grant(gateway, user.id, permission, organization),
        )
        if decided is not None:
            return decided
        assert organization_id  # decided_grant answers without one
        key = ("grant", user.id, permission, organization_id)
        self._raise_outage_met(gateway, key)
        granted: bool = await self._made(
            gateway, key, lambda: ask_permission(gateway, user.id, permission, organization_id)
        )
        return granted


# The key under which the first outage a check met in the request is kept, for the provider
# the check asked.
_OUTAGE_MET = "outage met"

# The gateway's slot whose provider each kind of check (the first element of its key) asks.
_SLOT_OF_KIND = {
    "bearer": "session_provider",
    "dpop": "session_provider",
    "dpop_proof": "dpop_provider",
    "dpop_nonce": "dpop_provider",
    "api_key": "api_key_provider",
    "delegation": "agent_provider",
    "agent": "agent_provider",
    "grant": "user_store",
    "permissions": "user_store",
}


def _outage_key(gateway: object, key: tuple[Hashable, ...]) -> tuple[Hashable, ...]:
    """Where an outage met by the check of ``key`` is kept: under the provider object the
    check asks, so that the slots one provider serves share it; a kind of check of no known
    slot (or a slot left empty) keeps it for its own kind."""
    slot = _SLOT_OF_KIND.get(key[0]) if isinstance(key[0], str) else None
    provider = getattr(gateway, slot, None) if slot is not None else None
    # The gateway holds the provider for as long as the entry lives, so its id stays its own.
    asked: Hashable = ("kind", key[0]) if provider is None else id(provider)
    return (id(gateway), _OUTAGE_MET, asked)


class _Outage(NamedTuple):
    """The outage a check met, kept in the place of an outcome."""

    error: ProviderUnavailableError
