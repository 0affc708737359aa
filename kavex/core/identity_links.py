"""Linking an outside identity to a local user when another call may be linking it too.

Two first logins of one identity (one person on two devices, a client that retries) both find
the identity unlinked and both link it, or both create its user: the store's uniqueness lets
one win and refuses the other. The loser is not refused: it reads the link the winner wrote
and answers with that user, where it is the user it meant (a link of the same pair). A link
held by another user stays the store's refusal. One rule for the gateway's login and the
native store's one-call provisioning.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol

from kavex.core.email_linking import vouches_for_email
from kavex.core.exceptions import IdentityAlreadyLinkedError, UserAlreadyExistsError
from kavex.core.types.inputs import UserCreateInput

if TYPE_CHECKING:
    from kavex.core.types.auth import ExternalIdentity
    from kavex.core.types.user import User

__all__ = ["create_or_read_link", "identity_user_input", "link_or_read_link", "linked_user"]


class _IdentityLinks(Protocol):
    """The operations of a user store that the rule uses."""

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User: ...

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None: ...

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool: ...


def identity_user_input(
    identity: ExternalIdentity, email: str | None, metadata: dict[str, Any] | None = None
) -> UserCreateInput:
    """The user to create for ``identity`` under ``email``: its names, verified only where
    its provider vouches for the address, and the identity itself, so that a store that can
    links it with the user."""
    extra: dict[str, Any] = {} if metadata is None else {"metadata": metadata}
    return UserCreateInput(
        email=email,
        username=identity.username,
        display_name=identity.display_name,
        first_name=identity.first_name,
        last_name=identity.last_name,
        is_verified=vouches_for_email(identity),
        external_identity=identity,
        **extra,
    )


async def linked_user(
    store: _IdentityLinks,
    identity: ExternalIdentity,
    organization_id: str,
    user_id: str | None = None,
) -> User | None:
    """The user of the organisation that ``identity`` is linked to, held to ``user_id`` when
    given: after this call's own write was refused, the user a concurrent call linked it to.
    None when the link names nobody who would do."""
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
        linked = await linked_user(store, identity, organization_id, user_id=user.id)
        if linked is None:
            raise
        return linked
    return user


async def create_or_read_link(
    store: _IdentityLinks,
    user_data: UserCreateInput,
    identity: ExternalIdentity,
    organization_id: str,
) -> User:
    """Create the user of ``identity`` from ``user_data`` (which carries the identity, so that
    a store that can writes the link with the user); where the store answers that the user
    exists already, the user a concurrent first call made and linked, else the store's
    ``UserAlreadyExistsError``."""
    try:
        return await store.create_user(user_data, organization_id=organization_id)
    except UserAlreadyExistsError:
        made = await linked_user(store, identity, organization_id)
        if made is None:
            raise
        return made
