"""Which local user an outside identity is: its linked user, else the owner of an e-mail
address the identity proves and the owner proved too (linked then), else a user provisioned
just in time."""

from __future__ import annotations

from kavex.core.caller_text import shown_fields
from kavex.core.email_linking import LinkRefusal, email_link_refusal
from kavex.core.exceptions import (
    IdentityAlreadyLinkedError,
    JITProvisioningError,
    ProviderUnavailableError,
    UserNotFoundError,
)
from kavex.core.gateway.logs import logger
from kavex.core.gateway.standing import _StandingMixin
from kavex.core.identity_links import (
    create_or_read_link,
    identity_user_input,
    link_or_read_link,
    linked_user,
)
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.user import User
from kavex.core.unavailability import outage_named_by

# What the operator reads when an identity is not linked to the account of its address.
_NOT_LINKED = {
    LinkRefusal.UNVOUCHED_IDENTITY: (
        "Not linking an external identity by an unverified e-mail address"
    ),
    LinkRefusal.UNPROVED_ACCOUNT: (
        "Not linking an external identity to an account whose e-mail address was never "
        "verified: once its holder proves the address, mark the account verified, or remove "
        "its address"
    ),
}


class _IdentitiesMixin(_StandingMixin):
    """The local user of an outside identity, for logins and hybrid session checks."""

    async def _resolve_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The local user of an outside identity: by link, else by a proven e-mail address
        (linking it), else provisioned just in time when enabled."""
        assert self._user_store is not None  # every caller has found the slot filled
        user = await outage_named_by(
            "user_store",
            self._user_store.get_user_by_external_identity(
                external_identity, organization_id=organization_id
            ),
        )
        if user is not None:
            return user
        if external_identity.email:
            user = await outage_named_by(
                "user_store",
                self._user_store.get_user_by_email(
                    external_identity.email, organization_id=organization_id
                ),
            )
            if user is not None:
                refusal = email_link_refusal(external_identity, user)
                if refusal is not None:
                    # A concurrent first login of this very identity may have made the account
                    # and linked it after the look-up by link: that login's user is this one's.
                    made = await outage_named_by(
                        "user_store",
                        linked_user(self._user_store, external_identity, organization_id, user.id),
                    )
                    if made is not None:
                        return made
                    logger.warning(
                        _NOT_LINKED[refusal],
                        extra=shown_fields(
                            {
                                "provider_type": external_identity.provider_type,
                                "organization_id": organization_id,
                            }
                        ),
                    )
                    # Provisioning would only duplicate the address's owner.
                    return None
                try:
                    return await outage_named_by(
                        "user_store",
                        link_or_read_link(
                            self._user_store, user, external_identity, organization_id
                        ),
                    )
                except IdentityAlreadyLinkedError:
                    # Held by another account of the organisation: its owner may not take it.
                    logger.warning(
                        "Not linking an external identity that another user holds",
                        extra=shown_fields(
                            {
                                "provider_type": external_identity.provider_type,
                                "organization_id": organization_id,
                            }
                        ),
                    )
                    return None
                except UserNotFoundError:
                    # Removed between the look-up and the link: nobody to log in as.
                    logger.info(
                        "Not linking an external identity to a user removed meanwhile",
                        extra=shown_fields(
                            {"user_id": user.id, "organization_id": organization_id}
                        ),
                    )
                    return None
        if self._enable_jit_provisioning:
            return await self._jit_provision_user(
                external_identity, organization_id=organization_id
            )
        return None

    async def _jit_provision_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        assert self._user_store is not None  # the constructor requires it for provisioning
        try:
            user_data = identity_user_input(external_identity, external_identity.email)
            # Concurrent first logins of one identity make one user: the others read its link.
            user = await outage_named_by(
                "user_store",
                create_or_read_link(
                    self._user_store, user_data, external_identity, organization_id
                ),
            )
            # A store that does not write the link with the user is asked to write it.
            linked = await outage_named_by(
                "user_store",
                linked_user(self._user_store, external_identity, organization_id, user.id),
            )
            if linked is None:
                user = await outage_named_by(
                    "user_store",
                    link_or_read_link(self._user_store, user, external_identity, organization_id),
                )
            logger.info(
                "JIT provisioned new user",
                extra=shown_fields(
                    {
                        "user_id": user.id,
                        "provider_type": external_identity.provider_type,
                        "organization_id": organization_id,
                    }
                ),
            )
        except JITProvisioningError:
            logger.exception("JIT provisioning failed")
            return None
        except ProviderUnavailableError:
            raise  # an outage, not a user that cannot be made
        except Exception:
            logger.exception("Unexpected error during JIT provisioning")
            return None
        return user
