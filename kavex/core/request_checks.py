"""The outcomes of the credential checks made for one web request, so that each credential is
checked once however many guards, dependencies and authentication classes ask about it.

A web integration keeps one ``RequestChecks`` on each request and drops it with the request.
An entry is found only for the same gateway and the same key (the kind of check and every
value it was made with, the credential included); a finished check's outcome is kept, and so
is an outage it met (``ProviderUnavailableError``, or a gateway answer that says
``PROVIDER_UNAVAILABLE``, raised as that exception), raised again to every later asker instead
of waiting for the provider a second time. A check that raised anything else is made again by
whoever asks next.

A session check may read the user's permission names with the session (one round trip where
the store can); they are kept for the request, and the permission checks of its guards are
answered from them instead of asking the user store again. ``ask_permission`` is the
gateway's grant as ``kavex.core.permission_grant`` asks it, offered here as before.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Hashable
from typing import TYPE_CHECKING, Any, NamedTuple, TypeVar

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.permission_grant import ask_permission, decided_grant
from kavex.core.types.result import Result
from kavex.core.unavailability import raise_if_unavailable

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway
    from kavex.core.types.auth import SessionUser
    from kavex.core.types.user import User

__all__ = ["Kept", "RequestChecks", "ask_permission", "session_key"]

T = TypeVar("T")


def session_key(token: str, organization_id: str) -> tuple[Hashable, ...]:
    """The key of a bearer session check."""
    return ("bearer", token, organization_id)


def _permissions_key(user_id: str, organization_id: str) -> tuple[Hashable, ...]:
    return ("permissions", user_id, organization_id)


class Kept(NamedTuple):
    """A kept outcome (which may itself be None: a key that matched nothing, say)."""

    outcome: Any


class RequestChecks:
    """The finished credential checks of one request, by gateway and key."""

    def __init__(self) -> None:
        # Each entry holds its gateway, so the gateway's id is not reused while the entry lives.
        self._outcomes: dict[tuple[Hashable, ...], tuple[object, Any]] = {}

    def kept(self, gateway: object, key: tuple[Hashable, ...]) -> Kept | None:
        """The kept outcome of ``key``, None when there is none; a kept outage is raised."""
        entry = self._outcomes.get((id(gateway), *key))
        if entry is None:
            return None
        if isinstance(entry[1], _Outage):
            raise entry[1].error
        return Kept(entry[1])

    def keep(self, gateway: object, key: tuple[Hashable, ...], outcome: Any) -> None:
        self._outcomes[(id(gateway), *key)] = (gateway, outcome)

    async def once(
        self, gateway: object, key: tuple[Hashable, ...], check: Callable[[], Awaitable[T]]
    ) -> T:
        """The kept outcome, else the outcome of ``check``, kept for the next caller."""
        found = self.kept(gateway, key)
        if found is not None:
            kept: T = found.outcome
            return kept
        try:
            outcome = await _outage_raised(check)
        except ProviderUnavailableError as exc:
            self.keep(gateway, key, _Outage(exc))
            raise
        self.keep(gateway, key, outcome)
        return outcome

    async def session(
        self, gateway: IAMGateway, token: str, organization_id: str, *, with_permissions: bool
    ) -> Result[User]:
        """``IAMGateway.validate_session``'s answer, checked once; ``with_permissions`` reads
        the user's permission names with it where the gateway can, for ``holds_permission``."""
        key = session_key(token, organization_id)
        found = self.kept(gateway, key)
        if found is not None:
            kept: Result[User] = found.outcome
            return kept
        # A stand-in gateway (a test double, say) may offer the plain check only.
        read = getattr(gateway, "validate_session_with_permissions", None)
        if not with_permissions or read is None:
            return await self.once(
                gateway, key, lambda: gateway.validate_session(token, organization_id)
            )
        try:
            checked: Result[SessionUser] = await _outage_raised(
                lambda: read(token, organization_id)
            )
        except ProviderUnavailableError as exc:
            self.keep(gateway, key, _Outage(exc))
            raise
        if checked.is_ok and checked.value.permissions is not None:
            user_id = checked.value.user.id
            self.keep(
                gateway, _permissions_key(user_id, organization_id), checked.value.permissions
            )
        outcome = checked.map(lambda held: held.user)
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
        return await ask_permission(gateway, user.id, permission, organization_id)


async def _outage_raised(check: Callable[[], Awaitable[T]]) -> T:
    """The outcome of ``check``; a gateway answer of an outage is raised as the outage, which
    no asker may take for a refusal."""
    outcome = await check()
    if isinstance(outcome, Result):
        raise_if_unavailable(outcome)
    return outcome


class _Outage(NamedTuple):
    """The outage a check met, kept in the place of an outcome."""

    error: ProviderUnavailableError
