"""Linking an outside identity to a local user when another call may be linking it too.

Two first logins of one identity (one person on two devices, a client that retries) both find
the identity unlinked and both link it, or both create its user: the store's uniqueness lets
one win and refuses the other. The loser is not refused: it reads the link the winner wrote
and answers with that user, where it is the user it meant (a link of the same pair). A link
held by another user stays the store's refusal. One rule for the gateway's login and the
native store's one-call provisioning.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Protocol

from kavex.core.exceptions import IdentityAlreadyLinkedError

if TYPE_CHECKING:
    from kavex.core.types.auth import ExternalIdentity
    from kavex.core.types.user import User

__all__ = ["link_or_read_link", "linked_meanwhile"]


class _IdentityLinks(Protocol):
    """The two operations of a user store that the rule uses."""

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None: ...

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool: ...


async def linked_meanwhile(
    store: _IdentityLinks,
    identity: ExternalIdentity,
    organization_id: str,
    user_id: str | None = None,
) -> User | None:
    """The user of the organisation that a concurrent call linked ``identity`` to, after this
    call's own write of the link was refused; held to ``user_id`` when given (the user this
    call meant to link). None when the link names nobody who would do: the refusal stands."""
    linked = await store.get_user_by_external_identity(identity, organization_id=organization_id)
    if linked is None or (user_id is not None and linked.id != user_id):
        return None
    return linked


async def link_or_read_link(
    store: _IdentityLinks, user: User, identity: ExternalIdentity, organization_id: str
) -> User:
    """Link ``identity`` to ``user`` of the organisation and answer ``user``; where the store
    answers that the identity is linked already, the linked user when that is ``user``, else
    the store's ``IdentityAlreadyLinkedError``."""
    try:
        await store.link_external_identity(user.id, identity, organization_id=organization_id)
    except IdentityAlreadyLinkedError:
        linked = await linked_meanwhile(store, identity, organization_id, user_id=user.id)
        if linked is None:
            raise
        return linked
    return user
