"""When an identity may take over an account that holds the same e-mail address.

Linking by e-mail address hands the account over to whoever presents the address, so it is
done only for an address proven to belong to the identity: one its provider vouches for, or,
for the native store's own login, the very account the address is found on. One rule for the
gateway's login, the native store's just-in-time provisioning and the Django user mirror.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.core.roles.mappings import ProviderType
from kavex.core.types.user import User

if TYPE_CHECKING:
    from kavex.core.types.auth import ExternalIdentity

__all__ = ["may_link_by_email", "vouches_for_email"]

# The native store's own logins report identities of this provider type whose external id is
# the local user's id.
_NATIVE_PROVIDER_TYPE = ProviderType.POSTGRESQL.value


def vouches_for_email(identity: ExternalIdentity | User) -> bool:
    """Whether the identity's provider verified its e-mail address: an outside identity says
    so with its "email_verified" attribute, a user of an identity store with ``is_verified``.
    Only a true boolean counts; "true", 1 or a missing value do not."""
    if isinstance(identity, User):
        return identity.is_verified is True
    return identity.attributes.get("email_verified") is True


def may_link_by_email(identity: ExternalIdentity, user: User) -> bool:
    """Whether ``identity`` may be linked to ``user``, the account found by its address: the
    provider vouches for the address, or the identity is that very account as the native store
    reports it."""
    if vouches_for_email(identity):
        return True
    return identity.provider_type == _NATIVE_PROVIDER_TYPE and identity.external_id == user.id
