"""When an identity may take over an account that holds the same e-mail address, and when an
address an identity reports may become an account's.

Linking by e-mail address hands the account over to whoever presents the address, so it is
done only for an address proven to belong to the identity: one its provider vouches for, or,
for the native store's own login, the very account the address is found on. The account must
have proved the address too: one made under an address nobody proved (a sign-up, or an
identity that did not vouch) may be somebody else's claim on it, made before its owner came,
and linking the owner's identity to it would hand the owner's sign-in to whoever made it. One
rule for the gateway's login, the native store's just-in-time provisioning and the Django user
mirror.

For the same reason an account moves to another address only when the identity vouches for
it, and is then verified: an unproved address would make the account the holder of an address
somebody else owns, which the next vouched identity of that address would be linked to. Until
then the account keeps the address it has.
"""

from __future__ import annotations

from enum import Enum
from typing import TYPE_CHECKING, Any

from kavex.core.email_address import email_key
from kavex.core.roles.mappings import ProviderType
from kavex.core.types.user import User

if TYPE_CHECKING:
    from kavex.core.types.auth import ExternalIdentity

__all__ = [
    "LinkRefusal",
    "address_update",
    "email_link_refusal",
    "is_vouched",
    "may_link_by_email",
    "vouches_for_email",
]

# The native store's own logins report identities of this provider type whose external id is
# the local user's id.
_NATIVE_PROVIDER_TYPE = ProviderType.POSTGRESQL.value


def is_vouched(flag: object, address: object) -> bool:
    """Whether a provider's answer verifies ``address`` with ``flag`` (its "email_verified"):
    only a true boolean for an address counts; "true", 1, a missing flag or no address do not.
    What a user record read from that answer keeps as ``is_verified``."""
    return flag is True and isinstance(address, str) and bool(address)


def vouches_for_email(identity: ExternalIdentity | User) -> bool:
    """Whether the identity's provider verified its e-mail address: an outside identity says
    so with its "email_verified" attribute, a user of an identity store with ``is_verified``.
    Only a true boolean counts; "true", 1 or a missing value do not."""
    if isinstance(identity, User):
        return identity.is_verified is True
    return is_vouched(identity.attributes.get("email_verified"), identity.email)


def address_update(user: User, identity: ExternalIdentity, email: str | None) -> dict[str, Any]:
    """The changes to ``user``'s address that ``identity``, linked to it, reports as ``email``
    (the address in the form records keep): another address only where the identity vouches
    for it, and then verified; the same address (``email_key``) in another spelling as
    written, its verification kept. Nothing for no address or an unproved one."""
    if not email or email == user.email:
        return {}
    if user.email is not None and email_key(email) == email_key(user.email):
        return {"email": email}
    if not vouches_for_email(identity):
        return {}
    return {"email": email, "is_verified": True}


class LinkRefusal(Enum):
    """Why an identity is not linked to the account that holds its address."""

    UNVOUCHED_IDENTITY = "the identity's provider does not vouch for the address"
    UNPROVED_ACCOUNT = "the account holding the address never proved it (it is unverified)"


def email_link_refusal(identity: ExternalIdentity, user: User) -> LinkRefusal | None:
    """Why ``identity`` may not be linked to ``user``, the account found by its address; None
    where it may: the identity is that very account as the native store reports it, or its
    provider vouches for the address and the account is verified for it."""
    if identity.provider_type == _NATIVE_PROVIDER_TYPE and identity.external_id == user.id:
        return None
    if not vouches_for_email(identity):
        return LinkRefusal.UNVOUCHED_IDENTITY
    if not vouches_for_email(user):
        return LinkRefusal.UNPROVED_ACCOUNT
    return None


def may_link_by_email(identity: ExternalIdentity, user: User) -> bool:
    """Whether ``identity`` may be linked to ``user``, the account found by its address."""
    return email_link_refusal(identity, user) is None
