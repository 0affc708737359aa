"""The credential checks of the Django integration, made once per request.

The middlewares and the REST framework authentication classes ask through here: the first
asker's outcome is kept on the request (the Django ``HttpRequest``, also when the REST
framework's request wraps it), and a later asker with the same gateway and credential reuses
it instead of validating again: one session and one user look-up per request, or one key
look-up and at most one ``last_used_at`` write, one delegation check whose agent record
serves the agent look-up; the permission guards answer from the permission names read with
the session. The guards read what the middlewares set.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Hashable
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, TypeVar

from kavex.core.request_checks import (
    RequestChecks,
    agent_key,
    api_key_identity,
    delegation_key,
    session_key,
)
from kavex.core.unavailability import outage_named_by
from kavex.django.bridge import run_sync

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway
    from kavex.core.types.agent import AgentIdentity
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.delegation import DelegationToken
    from kavex.core.types.result import Result
    from kavex.core.types.user import User

T = TypeVar("T")

_ATTRIBUTE = "_kavex_checks"


class Check(NamedTuple, Generic[T]):
    """One credential check: whose gateway, what it is keyed by, and how to make it."""

    gateway: IAMGateway
    key: tuple[Hashable, ...]
    make: Callable[[], Awaitable[T]]


def api_key_check(gateway: IAMGateway, key: str) -> Check[ApiKeyIdentity | None]:
    """The key's identity from the gateway's API key provider, which the caller has checked
    is there, while its user and organisation stand (``api_key_identity``)."""
    return Check(gateway, ("api_key", key), lambda: api_key_identity(gateway, key))


def delegation_check(
    request: Any, gateway: IAMGateway, token: str
) -> Check[Result[DelegationToken]]:
    """The delegation token check of ``request``; it keeps the record of the token's agent
    it read, for ``agent_check`` of the same request."""
    return Check(
        gateway, delegation_key(token), lambda: checks_of(request).delegation(gateway, token)
    )


def agent_check(gateway: IAMGateway, agent_id: str) -> Check[AgentIdentity | None]:
    """The agent from the gateway's agent provider, which the caller has checked is there."""
    provider: Any = gateway.agent_provider
    return Check(
        gateway,
        agent_key(agent_id),
        lambda: outage_named_by("agent_provider", provider.get_agent(agent_id)),
    )


def checks_of(request: Any) -> RequestChecks:
    # The REST framework's request keeps the Django request it wraps as ``_request``.
    http_request = getattr(request, "_request", request)
    checks: RequestChecks | None = getattr(http_request, _ATTRIBUTE, None)
    if checks is None:
        checks = RequestChecks()
        setattr(http_request, _ATTRIBUTE, checks)
    return checks


def session_check(
    request: Any, gateway: IAMGateway, token: str, organization_id: str
) -> Check[Result[User]]:
    """The bearer session check of ``request``. Whoever asks first cannot tell whether a
    permission guard follows, so the check reads the user's permission names with the
    session where the gateway can: the guards' permission checks then cost no round trip."""
    return Check(
        gateway,
        session_key(token, organization_id),
        lambda: checks_of(request).session(gateway, token, organization_id, with_permissions=True),
    )


def known_grant(
    request: Any, gateway: IAMGateway, user_id: str, permission: str, organization_id: str
) -> bool | None:
    """The gateway's grant as the names read with the request's session tell it; None when
    none were read (then ask the gateway). Needs no bridge: nothing is awaited."""
    if request is None:
        return None
    return checks_of(request).known_grant(gateway, user_id, permission, organization_id)


async def checked(request: Any, check: Check[T]) -> T:
    """The outcome of ``check`` for ``request``: the kept one, else made now and kept.

    Run it on the bridge (``run_sync`` or ``run_on_bridge``); a request is served by one
    thread at a time, so its record needs no lock.
    """
    return await checks_of(request).once(check.gateway, check.key, check.make)


def checked_now(request: Any, check: Check[T]) -> T:
    """``checked`` from synchronous code: a kept outcome (the middleware's, say) without a
    trip to the bridge, else the check made there."""
    found = checks_of(request).kept(check.gateway, check.key)
    if found is not None:
        kept: T = found.outcome
        return kept
    return run_sync(checked(request, check))
