"""The provider that serves the library's protocols from one Keycloak realm.

Keycloak keeps the identity work to itself (login pages, MFA, passwords, token issue and
logout): the provider checks every token by introspection, reads users and realm roles
through the Admin REST API with a per-user cache of role names, changes realm roles after
checking the caller, and refuses what only Keycloak can do rather than report a success it
did not achieve. A token or user that names another organisation than the one asked for is
refused.
"""

from __future__ import annotations

import asyncio
import logging
import weakref
from collections import OrderedDict
from collections.abc import Mapping
from time import monotonic
from typing import Any, NoReturn, TypeVar

from kavex.core.caller_text import shown_text
from kavex.core.client_text import storable_text
from kavex.core.credential_size import MAX_TOKEN_LENGTH
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    RoleNotFoundError,
    UserNotFoundError,
)
from kavex.core.listing import search_matcher, selected_from
from kavex.core.no_mfa import NoMFA
from kavex.core.organization_bounds import serves_organization
from kavex.core.role_changes import role_change_denied, role_change_standing
from kavex.core.roles.standard import StandardRole
from kavex.core.text_arguments import checks_text_arguments, empty_is_unfiltered
from kavex.core.types.auth import AuthToken, ExternalIdentity, SessionInfo
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.organization import Organization
from kavex.core.types.role import Role
from kavex.core.types.user import User
from kavex.providers.keycloak.acceptance import (
    accepted_organization,
    accepted_token,
    organization_counted_in,
)
from kavex.providers.keycloak.agent_mixin import KeycloakAgentMixin
from kavex.providers.keycloak.client import JSONObject, KeycloakClient
from kavex.providers.keycloak.config import MAX_LISTED_SETTING, KeycloakConfig
from kavex.providers.keycloak.mappers import (
    PROVIDER_TYPE,
    MalformedClaimError,
    attribute_organization,
    create_auth_token_from_keycloak,
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_user_to_external_identity,
)
from kavex.providers.keycloak.user_queries import organization_query, search_query

__all__ = ["DEFAULT_ROLE_CACHE_TTL_SECONDS", "ROLE_CACHE_MAX_USERS", "KeycloakProvider"]

logger = logging.getLogger(__name__)
T = TypeVar("T")

DEFAULT_ROLE_CACHE_TTL_SECONDS = 300
# How much of a caller's organisation a log line shows.
_ORGANIZATION_SHOWN = 80
# An organisation is named by a user's attribute (Keycloak keeps 2048 characters of one,
# unless the realm's user profile allows more) and by the tokens of its users: none that Kavex
# takes is longer than this, so neither is an organisation anyone counts in.
_LONGEST_ORGANIZATION_ID = MAX_TOKEN_LENGTH
# Beyond this many users the least recently stored entries go first.
ROLE_CACHE_MAX_USERS = 10_000

_MFA_IN_KEYCLOAK = "Configure MFA in Keycloak and use Keycloak's login pages."
# Why each MFA operation Keycloak runs in its own pages is refused here.
_MFA_REFUSALS = {
    "enroll_mfa": f"MFA enrollment is handled by Keycloak. {_MFA_IN_KEYCLOAK}",
    "verify_mfa_enrollment": (
        f"MFA enrollment verification is handled by Keycloak's auth flow. {_MFA_IN_KEYCLOAK}"
    ),
    "create_mfa_challenge": f"MFA challenges are handled by Keycloak's auth flow. {_MFA_IN_KEYCLOAK}",
    "verify_mfa_challenge": (
        f"MFA challenge verification is handled by Keycloak's auth flow. {_MFA_IN_KEYCLOAK}"
    ),
    "verify_backup_code": "Backup code verification is handled by Keycloak's auth flow. Configure "
    "backup codes in Keycloak and use Keycloak's login pages.",
}
_USERS_IN_KEYCLOAK = "through Keycloak's admin console or Admin REST API directly."


def _forget_read(
    reads: dict[str, asyncio.Task[list[str]]], user_id: str, done: asyncio.Task[list[str]]
) -> None:
    if reads.get(user_id) is done:
        del reads[user_id]
    if not done.cancelled():
        done.exception()  # retrieved, so a failure nobody awaits any more is not reported


def _role_not_found(role: str) -> RoleNotFoundError:
    return RoleNotFoundError(
        f"Role not found in Keycloak: {shown_text(role)}", details={"role": role}
    )


async def _answer(value: T) -> T:
    # Operations that send no request still give the event loop its turn.
    await asyncio.sleep(0)
    return value


@checks_text_arguments
class KeycloakProvider(KeycloakAgentMixin, NoMFA):
    """Authentication, sessions, users, roles, organisations and agents from one realm."""

    def __init__(
        self,
        config: KeycloakConfig,
        enable_role_cache: bool = True,
        role_cache_ttl_seconds: int = DEFAULT_ROLE_CACHE_TTL_SECONDS,
    ) -> None:
        if not config.client_id:
            raise ConfigurationError("Keycloak client_id is required")
        self.config = config
        self._client = KeycloakClient(config)
        self._provider_id = f"keycloak-{config.realm}"
        self._enable_role_cache = enable_role_cache
        self._role_cache_ttl = role_cache_ttl_seconds
        self._role_cache: OrderedDict[str, tuple[list[str], float]] = OrderedDict()
        # The role reads under way, per event loop and user: a task is bound to its loop.
        self._role_reads: weakref.WeakKeyDictionary[
            asyncio.AbstractEventLoop, dict[str, asyncio.Task[list[str]]]
        ] = weakref.WeakKeyDictionary()

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return self._provider_id

    def _refuse(self, operation: str, message: str) -> NoReturn:
        raise NotSupportedError(message, operation=operation, provider=PROVIDER_TYPE)

    # -- the role cache --------------------------------------------------------------------

    async def _get_cached_roles(self, user_id: str) -> list[str]:
        """The user's realm role names, from the cache while the entry is young enough; the
        checks that miss it together share one read."""
        if not self._enable_role_cache:
            return await self._read_roles(user_id)
        entry = self._role_cache.get(user_id)
        if entry is not None and monotonic() - entry[1] < self._role_cache_ttl:
            return list(entry[0])
        loop = asyncio.get_running_loop()
        reads = self._role_reads.setdefault(loop, {})
        read = reads.get(user_id)
        if read is None:
            read = reads[user_id] = loop.create_task(self._read_and_keep_roles(user_id))
            read.add_done_callback(lambda done: _forget_read(reads, user_id, done))
        # A check that is cancelled leaves the read to the others.
        return list(await asyncio.shield(read))

    async def _read_roles(self, user_id: str) -> list[str]:
        return [role["name"] for role in await self._client.get_user_roles(user_id)]

    async def _read_and_keep_roles(self, user_id: str) -> list[str]:
        names = await self._read_roles(user_id)
        # The client answers a refused fetch with no roles: an empty list is never kept, so a
        # failure does not strip a user of its roles for the cache's lifetime. Nor is a read
        # kept that an invalidation overtook: it may predate the change.
        current = asyncio.current_task()
        if names and self._role_reads.get(asyncio.get_running_loop(), {}).get(user_id) is current:
            self._role_cache[user_id] = (names, monotonic())
            self._role_cache.move_to_end(user_id)
            while len(self._role_cache) > ROLE_CACHE_MAX_USERS:
                self._role_cache.popitem(last=False)
        return names

    def invalidate_role_cache(self, user_id: str | None = None) -> None:
        """Forget one user's cached roles, or every user's when no id is given; a read under
        way then is not kept."""
        if user_id:
            self._role_cache.pop(user_id, None)
            for reads in self._role_reads.values():
                reads.pop(user_id, None)
        else:
            self._role_cache.clear()
            for reads in self._role_reads.values():
                reads.clear()

    # -- tokens and sessions ---------------------------------------------------------------

    async def _introspect(
        self, token: str, organization_id: str | None, *, unbound: bool = False
    ) -> tuple[JSONObject, str] | None:
        """The answer of an active token that this service accepts for ``organization_id``,
        with the organisation it counts in; none for any other token, and, with ``unbound``,
        for a token bound to a DPoP key (``bearer_credential``)."""
        answer = await self._client.introspect_token(token)
        if not answer:
            return None
        claims = accepted_token(answer, token, self.config, unbound=unbound)
        if claims is None:
            return None
        organization = organization_counted_in(claims[1], organization_id)
        if organization is None:
            logger.debug(
                "Token refused: it is not of organisation '%s'",
                storable_text(organization_id or "", _ORGANIZATION_SHOWN),
            )
            return None
        return answer, organization

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        """The identity behind a Keycloak access token; passwords are Keycloak's business."""
        access_token = credentials.to_dict().get("access_token")
        if not access_token:
            raise AuthenticationError("access_token is required")
        accepted = await self._introspect(access_token, organization_id, unbound=True)
        if accepted is None:
            raise AuthenticationError("Invalid or expired token")
        return map_keycloak_user_to_external_identity(accepted[0], self._provider_id)

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        accepted = await self._introspect(token, organization_id, unbound=True)
        if accepted is None:
            return None
        return map_keycloak_user_to_external_identity(accepted[0], self._provider_id)

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        """Revoke the token at Keycloak (RFC 7009); true when Keycloak accepted it. Only a
        token this service accepts for ``organization_id`` is revoked, and never one bound to
        a DPoP key: no proof is checked here, so its thief could end its owner's access."""
        if await self._introspect(token, organization_id, unbound=True) is None:
            return False
        return await self._client.revoke_token(token)

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """A placeholder bundle: the frontend holds the tokens Keycloak issued."""
        await asyncio.sleep(0)
        if dpop_thumbprint:
            logger.warning(
                "dpop_thumbprint ignored: Keycloak binds DPoP tokens at its token endpoint, "
                "not here."
            )
        return create_auth_token_from_keycloak("", None, 3600)

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        """The user of an active token this service accepts for ``organization_id``."""
        accepted = await self._introspect(access_token, organization_id)
        if accepted is None:
            return None
        answer, organization = accepted
        return map_keycloak_introspection_to_user(answer, self._provider_id, organization)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        return await _answer(None)

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """Log out: revoke the access token at Keycloak (RFC 7009), after which introspection
        answers it inactive, and, with administrator credentials, end the login it belongs
        to: its Keycloak session and the offline session of an offline login (which outlives
        the other), so that their refresh tokens die with them. Keycloak revokes only the
        tokens of the client that asks, so a front end's token (of ``accepted_client_ids``) is
        ended with its sessions alone. True when the token no longer works: its sessions
        ended or, where none is ended, the token revoked; false, with nothing revoked, for a
        token this service does not accept for ``organization_id``, and for one bound to a
        DPoP key, since no proof is checked here."""
        accepted = await self._introspect(access_token, organization_id, unbound=True)
        if accepted is None:
            return False
        revoked = await self._client.revoke_token(access_token)
        session_id = accepted[0].get("sid")
        if not isinstance(session_id, str) or not session_id:
            return revoked
        if not self._client.administers:
            logger.debug("Keycloak session not ended: no admin credentials are configured")
            return revoked
        # An offline login's session and its offline session share the login's id.
        online = await self._client.end_session(session_id)
        offline = await self._client.end_session(session_id, offline=True)
        return online and offline

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        return await _answer(0)

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        return await _answer([])

    # -- MFA, in Keycloak's login pages (the answers are ``NoMFA``'s) ----------------------

    def _mfa_unsupported(self, operation: str) -> Exception:
        return NotSupportedError(
            _MFA_REFUSALS[operation], operation=operation, provider=PROVIDER_TYPE
        )

    async def _mfa_declined(self, operation: str) -> bool:
        # Only the removal of an enrolment has a plain answer: there is none to remove.
        if operation in _MFA_REFUSALS:
            raise self._mfa_unsupported(operation)
        return await _answer(False)

    # -- users -------------------------------------------------------------------------------

    async def _user(
        self, record: JSONObject | None, organization_id: str | None, user_id: str | None = None
    ) -> User | None:
        """A Keycloak user record with its realm roles, unless it is of another organisation."""
        user = self._user_record(record, organization_id)
        if record is None or user is None:
            return None
        return await self._with_roles(user, user_id)

    async def _with_roles(self, user: User, user_id: str | None = None) -> User:
        """``user`` with the realm roles of ``user_id`` (of the user's own id unless given)."""
        role_owner = user_id if user_id is not None else user.id
        roles = await self._get_cached_roles(role_owner) if role_owner else []
        return user.model_copy(update={"roles": roles, "permissions": list(roles)})

    def _user_record(self, record: JSONObject | None, organization_id: str | None) -> User | None:
        """A Keycloak user record without roles, unless it is of another organisation."""
        if not record:
            return None
        try:
            carried = attribute_organization(record.get("attributes"))
        except MalformedClaimError as exc:
            logger.error("User %r refused: %s", record.get("id"), exc.message)
            return None
        organization = accepted_organization(carried, organization_id, self.config)
        if organization is None:
            return None
        user = map_keycloak_admin_user_to_user(record, self._provider_id)
        return user.model_copy(update={"organization_id": organization})

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        record = await self._client.get_user_by_id(user_id)
        return await self._user(record, organization_id, user_id)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        return await self._user(await self._client.get_user_by_email(email), organization_id)

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The realm user a Keycloak identity names: its external id is the user id."""
        if external_identity.provider_type != PROVIDER_TYPE:
            return None
        return await self.get_user_by_id(external_identity.external_id, organization_id)

    async def list_users(
        self,
        organization_id: str,
        offset: int = 0,
        limit: int = 100,
        include_roles: bool = True,
    ) -> list[User]:
        """The users of ``organization_id`` in the realm's order, past the first ``offset`` of
        them and at most ``limit``: the realm is read page by page until they are found."""
        users = await self._users_where(organization_id, None, offset, limit)
        if not include_roles:
            return users
        return list(await asyncio.gather(*(self._with_roles(user) for user in users)))

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        """The first ``limit`` users of ``organization_id`` whose e-mail or display name holds
        ``query``, in any case, of all its users."""
        users = await self._users_where(organization_id, query, 0, limit)
        return list(await asyncio.gather(*(self._with_roles(user) for user in users)))

    async def _users_where(
        self, organization_id: str, text: str | None, offset: int, limit: int
    ) -> list[User]:
        """The users of ``organization_id`` whose e-mail or display name holds ``text`` (every
        one without it), without their roles, past ``offset`` and up to ``limit``, read from
        the realm page by page. The realm's own search narrows the pages: by the organisation
        attribute where it can name the organisation, else by the text's pieces, so that a
        search of the default organisation reads what it finds, not the realm."""
        if organization_id == "":
            return []  # the empty organisation holds nobody: nothing to read
        matches = search_matcher(text) if text is not None else None

        def select(record: JSONObject) -> User | None:
            user = self._user_record(record, organization_id)
            return user if user is not None and (matches is None or matches(user)) else None

        query = organization_query(organization_id, self.config)
        if not query and text is not None:
            query = search_query(text)
        return await selected_from(
            self._client.user_pages(**query),
            lambda record: record.get("id"),
            select,
            offset=offset,
            limit=limit,
            listing=f"Keycloak's users of organisation {shown_text(organization_id)!r}",
            provider=PROVIDER_TYPE,
            most=self.config.max_listed_users,
            most_setting=MAX_LISTED_SETTING,
            # A search reads what the realm's search finds for its text: only the bound
            # widens that.
            narrowable=text is None,
        )

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        self._refuse(
            "create_user",
            f"User creation is not yet implemented in the Keycloak provider. Create users "
            f"{_USERS_IN_KEYCLOAK}",
        )

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        self._refuse(
            "create_user_with_password",
            f"User creation is not yet implemented in the Keycloak provider. Create users "
            f"{_USERS_IN_KEYCLOAK}",
        )

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        self._refuse(
            "update_user",
            f"User updates are not yet implemented in the Keycloak provider. Update users "
            f"{_USERS_IN_KEYCLOAK}",
        )

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        self._refuse(
            "delete_user",
            f"User deletion is not yet implemented in the Keycloak provider. Delete users "
            f"{_USERS_IN_KEYCLOAK}",
        )

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        """A Keycloak identity already is its realm user: there is nothing to record."""
        return await _answer(True)

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        """Nothing is unlinked here, so the answer is false."""
        return await _answer(False)

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Passwords are Keycloak's: nothing is set or sent, so the answer is false."""
        return await _answer(False)

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        self._refuse(
            "verify_user_password",
            "Password verification is handled by Keycloak's OIDC auth flow. Use the "
            "authenticate() method with credentials instead.",
        )

    # -- roles and permissions ---------------------------------------------------------------

    async def _entitled_user(self, user_id: str, organization_id: str) -> User | None:
        """The user of ``organization_id`` while Keycloak has it enabled: a disabled user
        holds no role or permission, whoever asks by its id."""
        user = await self.get_user_by_id(user_id, organization_id)
        return user if user is not None and user.is_active else None

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        user = await self._entitled_user(user_id, organization_id)
        return [] if user is None else user.roles

    async def _check_role_operation_permission(
        self, caller_id: str, target_user_id: str, organization_id: str, operation: str
    ) -> None:
        caller = await self._user(await self._client.get_user_by_id(caller_id), None, caller_id)
        standing = role_change_standing(caller, caller_id, organization_id)
        if standing is StandardRole.PLATFORM_ADMIN:
            # Even hers is a change in the organisation named: of its users only.
            record = await self._client.get_user_by_id(target_user_id)
            if self._user_record(record, organization_id) is None:
                raise UserNotFoundError(
                    f"User {shown_text(target_user_id)} not found in organization {shown_text(organization_id)}",
                    user_id=target_user_id,
                )
            return
        if standing is StandardRole.ORG_ADMIN:
            target = await self._user(
                await self._client.get_user_by_id(target_user_id), None, target_user_id
            )
            if target is not None and serves_organization(
                target.organization_id, organization_id, unnamed_serves_every=False
            ):
                return
        raise role_change_denied(caller_id, target_user_id, organization_id, operation)

    async def _change_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str, operation: str
    ) -> bool:
        await self._check_role_operation_permission(caller_id, user_id, organization_id, operation)
        representation = await self._client.get_realm_role(role)
        if not representation:
            raise _role_not_found(role)
        change = (
            self._client.assign_realm_role
            if operation == "assign"
            else self._client.remove_realm_role
        )
        changed = await change(user_id, [representation])
        if changed:
            self.invalidate_role_cache(user_id)
        elif await self._client.get_realm_role(role) is None:
            # Deleted since it was looked up: the caller's missing role, as before the change.
            raise _role_not_found(role)
        return changed

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        return await self._change_role(user_id, role, organization_id, caller_id, "assign")

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        return await self._change_role(user_id, role, organization_id, caller_id, "remove")

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        """The user's realm role names: Keycloak has no permission store of its own here."""
        user = await self._entitled_user(user_id, organization_id)
        return [] if user is None else list(user.permissions)

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        """Whether ``permission`` is one of the user's realm role names, exactly."""
        user = await self._entitled_user(user_id, organization_id)
        return user is not None and (permission in user.permissions or permission in user.roles)

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        self._refuse("create_role", f"Realm roles are managed {_USERS_IN_KEYCLOAK}")

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        self._refuse("get_role", f"Realm roles are managed {_USERS_IN_KEYCLOAK}")

    async def list_roles(self, organization_id: str) -> list[Role]:
        self._refuse("list_roles", f"Realm roles are managed {_USERS_IN_KEYCLOAK}")

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        self._refuse("update_role", f"Realm roles are managed {_USERS_IN_KEYCLOAK}")

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        self._refuse("delete_role", f"Realm roles are managed {_USERS_IN_KEYCLOAK}")

    # -- organisations: Keycloak keeps none for this provider ------------------------------

    # Every id but an empty or blank one, or one longer than any organisation's, names a
    # record here, an unknown one too: an id of the wrong type is refused, not answered as
    # naming nothing.
    @empty_is_unfiltered("organization_id")
    async def get_organization(self, organization_id: str) -> Organization | None:
        """A record named after the id: the realm's users carry their organisation ids. An
        id that can be no organisation's (empty, blank, or longer than any credential Kavex
        takes could carry) finds none, as in a store that keeps them."""
        if not organization_id.strip() or len(organization_id) > _LONGEST_ORGANIZATION_ID:
            return await _answer(None)
        return await _answer(Organization(id=organization_id, name=organization_id))

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        return await _answer([])

    async def create_organization(
        self, org_data: OrganizationCreateInput | Mapping[str, Any]
    ) -> Organization:
        self._refuse(
            "create_organization",
            "The Keycloak provider keeps no organisations; set the users' organization_id "
            "attribute in Keycloak instead.",
        )

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | Mapping[str, Any]
    ) -> Organization:
        self._refuse(
            "update_organization",
            "The Keycloak provider keeps no organisations; set the users' organization_id "
            "attribute in Keycloak instead.",
        )

    async def delete_organization(self, organization_id: str) -> bool:
        """Nothing is deleted here, so the answer is false."""
        return await _answer(False)

    @empty_is_unfiltered("slug")
    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        return await self.get_organization(slug)

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        return await _answer([])

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        """Membership lives in the user's Keycloak attribute: nothing changes, so false."""
        return await _answer(False)

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        return await _answer(False)

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        return await _answer([])

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        return await _answer(False)

    async def health_check(self) -> bool:
        """Whether the realm accepts this provider's client credentials."""
        return await self._client.health_check()

    async def close(self) -> None:
        """Close the pooled HTTP client; a later request opens a new one."""
        await self._client.close()
