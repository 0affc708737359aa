"""One Stack Auth project as the gateway's authentication, session, user and organisation back end.

An organisation is a Stack Auth team, and a role is a team permission whose id is "$" and the
role name. A user is of an organisation only when that team is among the user's own teams as
Stack Auth lists them: every login, token and session check and every user look-up refuses a
team the user is not a member of, whatever team the user has selected, and a user in no team
belongs to no organisation. Every role, permission and administrator answer is that of the user
in the team the caller names. Stack Auth issues, refreshes and revokes its tokens,
keeps passwords, MFA and identity links, and manages teams through its own client-side SDK: the
operations for those send nothing, and answer false or raise ``NotSupportedError`` rather than
report a change that did not happen.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable
from typing import Any

from kavex.core.caller_text import shown_text
from kavex.core.email_lookup import holder_of_address, holders_of_address
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    ProviderError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from kavex.core.listing import search_matcher, selected_from
from kavex.core.no_mfa import NoMFA
from kavex.core.organization_bounds import serves_organization
from kavex.core.roles.standard import StandardRole
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types import (
    AuthToken,
    Credentials,
    ExternalIdentity,
    Organization,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    User,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.auth import SessionInfo
from kavex.core.unavailability import from_same_answer
from kavex.providers.stackauth.client import JSONObject, StackAuthClient
from kavex.providers.stackauth.config import StackAuthConfig
from kavex.providers.stackauth.mappers import (
    PROVIDER_TYPE,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
    permission_ids_in_team,
    stack_auth_user_id,
)
from kavex.providers.stackauth.types import StackAuthUserCreateRequest, StackAuthUserUpdateRequest

__all__ = ["StackAuthProvider"]

logger = logging.getLogger(__name__)


# Where each MFA operation Stack Auth runs itself is done instead.
_MFA_ELSEWHERE = {
    "enroll_mfa": "MFA enrolment is handled by Stack Auth's frontend components",
    "verify_mfa_enrollment": "MFA is handled by Stack Auth's frontend components",
    "remove_mfa_enrollment": "MFA is handled by Stack Auth's frontend components",
    "create_mfa_challenge": "MFA is handled by Stack Auth's auth flow",
    "verify_mfa_challenge": "MFA is handled by Stack Auth's auth flow",
    "verify_backup_code": "backup codes are handled by Stack Auth's auth flow",
}


async def _decline(operation: str, reason: str) -> None:
    """Yield once to the loop, as a request would, and say why nothing was sent."""
    await asyncio.sleep(0)
    # One fixed text per operation, so a log collector groups each operation's warnings.
    logger.warning(f"{operation} called on StackAuthProvider - {reason}")


def _as_member(record: JSONObject, team_id: str, permission_ids: list[str]) -> JSONObject:
    """A copy of a user record that names ``team_id`` as its team, holding those permissions."""
    member = {
        key: value for key, value in record.items() if key not in ("selectedTeam", "selectedTeamId")
    }
    selected = record.get("selected_team")
    team = dict(selected) if isinstance(selected, dict) and selected.get("id") == team_id else {}
    team.setdefault("id", team_id)
    team["permissions"] = [{"id": permission_id} for permission_id in permission_ids]
    member["selected_team"] = team
    member["selected_team_id"] = team_id
    return from_same_answer(record, member)


def _primary_email(record: JSONObject) -> Any:
    return record.get("primary_email", record.get("primaryEmail"))


def _record_id(record: JSONObject) -> Any:
    return record.get("id")


def _every_user(user: User) -> bool:
    return True


@checks_text_arguments
class StackAuthProvider(NoMFA):
    """Authentication, sessions, users, roles and organisations served by one Stack Auth project."""

    def __init__(self, config: StackAuthConfig) -> None:
        if not config.project_id:
            raise ConfigurationError("Stack Auth project_id is required")
        if not config.publishable_client_key:
            raise ConfigurationError("Stack Auth publishable_client_key is required")
        self.config = config
        self._client = StackAuthClient(config)
        self._provider_id = f"stackauth-{config.project_id}"

    @property
    def provider_type(self) -> str:
        return PROVIDER_TYPE

    @property
    def provider_id(self) -> str:
        return self._provider_id

    # -- tokens -------------------------------------------------------------------------------

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        """The identity behind a Stack Auth access token; password logins are not possible."""
        access_token = credentials.to_dict().get("access_token")
        if not access_token:
            raise AuthenticationError("access_token is required")
        user = await self._client.get_current_user(access_token)
        if not user:
            raise AuthenticationError("Invalid or expired token")
        if not await self._is_member(organization_id, access_token=access_token):
            raise AuthenticationError(
                f"The token's user is not a member of the organisation '{shown_text(organization_id)}': "
                "log in to a team the user belongs to."
            )
        return map_stack_auth_user_to_external_identity(user, self._provider_id)

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        """The identity behind the token when its user is a member of ``organization_id``."""
        user = await self._signed_in_member(token, organization_id)
        return map_stack_auth_user_to_external_identity(user, self._provider_id) if user else None

    # -- membership, the one rule every road applies ------------------------------------------

    async def _is_member(
        self,
        organization_id: str,
        *,
        user_id: str | None = None,
        access_token: str | None = None,
    ) -> bool:
        """Whether the user is a member of the team ``organization_id``.

        Membership is the user's own list of teams, asked with the token (client access) when
        one is given, else by user id (server access). A selected team the user is not in, and
        a user in no team, make no member; so does a listing the service refused.
        """
        if not organization_id:
            return False  # no team is unnamed or named empty: nothing to ask the service
        if access_token is not None:
            teams = await self._client.get_current_user_teams(access_token)
        else:
            teams = await self._client.get_user_teams(user_id or "")
        # The user's teams are the organisations its token names.
        return any(
            serves_organization(team.get("id"), organization_id, unnamed_serves_every=False)
            for team in teams
        )

    async def _signed_in_member(self, access_token: str, organization_id: str) -> JSONObject | None:
        """The record of the token's user, or None when the token is refused or its user is not
        a member of ``organization_id``."""
        record = await self._client.get_current_user(access_token)
        if not record or not await self._is_member(organization_id, access_token=access_token):
            return None
        return record

    async def _member(
        self, record: JSONObject, organization_id: str, *, permissions: bool = True
    ) -> User | None:
        """The user of ``record`` as a member of the team, with the permissions it holds there
        (none read without ``permissions``); None when it is not a member."""
        user_id = stack_auth_user_id(record)
        if not await self._is_member(organization_id, user_id=user_id):
            return None
        held: list[str] = []
        if permissions:
            items = await self._client.get_team_member_permissions(organization_id, user_id)
            held = permission_ids_in_team(items, organization_id, user_id)
        return map_stack_auth_user_to_user(
            _as_member(record, organization_id, held), self._provider_id
        )

    async def _member_by_id(self, user_id: str, organization_id: str) -> User | None:
        record = await self._client.get_user_by_id(user_id)
        return await self._member(record, organization_id) if record else None

    async def _users_listed_under(self, spelling: str) -> list[JSONObject]:
        """Every user the service lists under an address, whatever the number of pages."""
        return await selected_from(
            self._client.user_pages(email=spelling),
            _record_id,
            lambda record: record,
            listing="Stack Auth's users under one address",
            provider=PROVIDER_TYPE,
        )

    async def _team_users(
        self,
        organization_id: str,
        matches: Callable[[User], bool],
        offset: int,
        limit: int,
    ) -> list[User]:
        """The users of the team ``organization_id`` that ``matches``, in the service's order,
        past ``offset`` and up to ``limit``, read page by page until they are found."""
        if not organization_id:
            # Without a team the service would list the whole project.
            return []

        def select(record: JSONObject) -> User | None:
            user = map_stack_auth_user_to_user(record, self._provider_id)
            return user if matches(user) else None

        return await selected_from(
            self._client.user_pages(team_id=organization_id),
            _record_id,
            select,
            offset=offset,
            limit=limit,
            listing=f"Stack Auth's users of team {shown_text(organization_id)!r}",
            provider=PROVIDER_TYPE,
        )

    async def _record_by_email(self, email: str) -> JSONObject | None:
        """The project's user whose primary e-mail is one with ``email`` (``email_key``), or
        none, as where several users hold it; the service's filter only narrows the
        candidates, and an empty address finds nobody."""
        return await holder_of_address(email, self._users_listed_under, _primary_email, _record_id)

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        await _decline("revoke_token", "Stack Auth does not support server-side token revocation")
        return False

    # -- MFA, run by Stack Auth's own sign-in flow (the answers are ``NoMFA``'s) ------------

    def _mfa_unsupported(self, operation: str) -> Exception:
        return _not_supported(operation, _MFA_ELSEWHERE[operation])

    async def _mfa_declined(self, operation: str) -> bool:
        await _decline(operation, _MFA_ELSEWHERE[operation])
        return False

    # -- sessions, held by Stack Auth's client-side SDK -----------------------------------------

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """An empty token: the application keeps the Stack Auth token it already holds."""
        await asyncio.sleep(0)
        if dpop_thumbprint:
            logger.warning(
                "dpop_thumbprint ignored: Stack Auth issues and binds tokens client-side, not here."
            )
        logger.warning(
            "create_session called on StackAuthProvider - Stack Auth sessions are created via "
            "the client-side SDK"
        )
        return AuthToken(access_token="", token_type="bearer")

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        """The token's user as a member of ``organization_id``, with the permissions it holds
        there; None when the token is refused or the user is not a member of that team."""
        record = await self._signed_in_member(access_token, organization_id)
        if record is None:
            return None
        items = await self._client.get_user_team_permissions(access_token)
        held = permission_ids_in_team(items, organization_id)
        return map_stack_auth_user_to_user(
            _as_member(record, organization_id, held), self._provider_id
        )

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        await _decline(
            "refresh_session", "Stack Auth token refresh is handled by the client-side SDK"
        )
        return None

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        await _decline(
            "revoke_session", "Stack Auth does not support server-side session revocation"
        )
        return False

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        await _decline(
            "revoke_all_sessions", "Stack Auth does not support server-side session revocation"
        )
        return 0

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        await asyncio.sleep(0)
        return []

    # -- users --------------------------------------------------------------------------------

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        """The user as a member of ``organization_id``; None when it is not one."""
        return await self._member_by_id(user_id, organization_id)

    async def get_user_standing(self, user_id: str, organization_id: str) -> User | None:
        """The user as a member of ``organization_id``, her team permissions left unread: what
        a delegation chain's liveness needs of its root and its sponsors (two requests, not
        three)."""
        record = await self._client.get_user_by_id(user_id)
        return await self._member(record, organization_id, permissions=False) if record else None

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """The member of ``organization_id`` whose primary e-mail is one with ``email``."""
        record = await self._record_by_email(email)
        return await self._member(record, organization_id) if record else None

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        if external_identity.provider_type != PROVIDER_TYPE:
            return None
        return await self.get_user_by_id(external_identity.external_id, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        """A new user of the project, made a member of the team ``organization_id``: a user
        outside it would be of no organisation this call names. ``OrganizationNotFoundError``
        for a team the project does not have; where the service refuses the membership, the
        user just made is deleted again and the creation refused."""
        values = user_data.to_dict()
        email = values.get("email")
        if not organization_id or await self._client.get_team(organization_id) is None:
            raise OrganizationNotFoundError(
                f"Team '{shown_text(organization_id)}' not found in the Stack Auth project: a user is "
                "made in the team its call names; create the team first.",
                organization_id=organization_id,
            )
        # Across the whole project: an address is one user's, whatever team it is in.
        # An address that several users already hold is taken too, though it names none of them.
        if email and await holders_of_address(
            email, self._users_listed_under, _primary_email, _record_id
        ):
            raise UserAlreadyExistsError(f"User with email {shown_text(email)} already exists")
        body: StackAuthUserCreateRequest = {}
        if email is not None:
            body["primaryEmail"] = email
        if values.get("display_name") is not None:
            body["displayName"] = values["display_name"]
        verified = values.get("is_verified", False)
        if verified is not None:
            body["primaryEmailVerified"] = verified
        # Once sent, the creation runs on to the membership (or its undoing) though its caller
        # gives up meanwhile: a user left outside the team would hold her address for good.
        return await asyncio.shield(self._create_member(body, organization_id))

    async def _create_member(self, body: StackAuthUserCreateRequest, organization_id: str) -> User:
        record = await self._client.create_user(body)
        if not record:
            raise UserAlreadyExistsError("Failed to create user")
        user_id = stack_auth_user_id(record)
        if not await self._joined(organization_id, user_id):
            raise ProviderError(
                f"Stack Auth refused to make the new user a member of team "
                f"'{shown_text(organization_id)}' (the log says how), so the user was not created."
            )
        return map_stack_auth_user_to_user(
            _as_member(record, organization_id, []), self._provider_id
        )

    async def _joined(self, team_id: str, user_id: str) -> bool:
        """Whether the new user became a member of the team; where not, it is deleted again
        (an error is logged where even that fails)."""
        try:
            joined = await self._client.add_team_member(team_id, user_id)
        except ProviderUnavailableError:
            await self._undo_creation(user_id)
            raise
        if not joined:
            await self._undo_creation(user_id)
        return joined

    async def _undo_creation(self, user_id: str) -> None:
        try:
            deleted = await self._client.delete_user(user_id)
        except ProviderUnavailableError:
            deleted = False
        if not deleted:
            logger.error(
                "Stack Auth user %s was created without its team and could not be deleted "
                "again; delete it in Stack Auth",
                shown_text(user_id),
            )

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        """Change a member of the team ``organization_id``; a user outside it is not found
        there, and nothing is sent."""
        if not await self._is_member(organization_id, user_id=user_id):
            raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id)
        values = user_data.to_dict()
        body: StackAuthUserUpdateRequest = {}
        if "email" in values:
            body["primaryEmail"] = values["email"]
        if "display_name" in values:
            body["displayName"] = values["display_name"]
        if "is_verified" in values:
            body["primaryEmailVerified"] = values["is_verified"]
        record = await self._client.update_user(user_id, body)
        if not record:
            raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id)
        return map_stack_auth_user_to_user(
            _as_member(record, organization_id, []), self._provider_id
        )

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        """Delete a member of the team ``organization_id``; false for a user outside it, as
        for an unknown one, and nothing is sent."""
        if not await self._is_member(organization_id, user_id=user_id):
            return False
        return await self._client.delete_user(user_id)

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """The users of the team ``organization_id``, past the first ``offset`` of them and
        at most ``limit``."""
        return await self._team_users(organization_id, _every_user, offset, limit)

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        """The first ``limit`` users of the team whose e-mail or display name contains
        ``query``, in any case, of all its users."""
        return await self._team_users(organization_id, search_matcher(query), 0, limit)

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        await _decline(
            "link_external_identity", "Stack Auth keeps its users' linked identities itself"
        )
        return False

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        await _decline(
            "unlink_external_identity", "Stack Auth keeps its users' linked identities itself"
        )
        return False

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        await _decline("set_user_password", "passwords are managed by Stack Auth")
        return False

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        await _decline("verify_user_password", "use authenticate() with credentials instead")
        return False

    # -- roles and permissions ----------------------------------------------------------------

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        member = await self._member_by_id(user_id, organization_id)
        return member.roles if member else []

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        member = await self._member_by_id(user_id, organization_id)
        return member.permissions if member else []

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        """Whether the user holds ``permission`` in the team, as a permission id or a role."""
        member = await self._member_by_id(user_id, organization_id)
        if member is None:
            return False
        return permission in member.permissions or permission.lstrip("$") in member.roles

    async def _check_role_operation_permission(
        self, caller_id: str, target_user_id: str, organization_id: str, operation: str
    ) -> None:
        """Refuse unless the caller administers the team ``organization_id``."""
        record = await self._client.get_user_by_id(caller_id)
        if not record:
            raise UserNotFoundError(
                f"Caller user not found: {shown_text(caller_id)}", user_id=caller_id
            )
        caller = await self._member(record, organization_id)
        if caller is not None and (
            caller.has_standard_role(StandardRole.PLATFORM_ADMIN)
            or caller.has_standard_role(StandardRole.ORG_ADMIN)
        ):
            return
        raise PermissionDeniedError(
            f"User {shown_text(caller_id)} does not have permission to {operation} roles",
            permission=f"roles:{operation}",
            details={
                "caller_id": caller_id,
                "target_user_id": target_user_id,
                "organization_id": organization_id,
            },
        )

    async def _change_role(
        self,
        operation: str,
        change: Callable[..., Awaitable[bool]],
        user_id: str,
        role: str,
        organization_id: str,
        caller_id: str,
    ) -> bool:
        await self._check_role_operation_permission(
            caller_id=caller_id,
            target_user_id=user_id,
            organization_id=organization_id,
            operation=operation,
        )
        # A role is the team permission "$" + its name; a name with "$" already is one.
        permission_id = role if role.startswith("$") else f"${role}"
        return await change(team_id=organization_id, user_id=user_id, permission_id=permission_id)

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Grant ``role`` in the team; only an administrator of that team may."""
        return await self._change_role(
            "assign",
            self._client.add_team_member_permission,
            user_id,
            role,
            organization_id,
            caller_id,
        )

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Withdraw ``role`` in the team; only an administrator of that team may."""
        return await self._change_role(
            "remove",
            self._client.remove_team_member_permission,
            user_id,
            role,
            organization_id,
            caller_id,
        )

    # -- organisations ------------------------------------------------------------------------

    async def get_organization(self, organization_id: str) -> Organization | None:
        team = await self._client.get_team(organization_id)
        return map_stack_auth_team_to_organization(team) if team else None

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """The teams the user is a member of; none for a user in no team."""
        return [
            map_stack_auth_team_to_organization(team)
            for team in await self._client.get_user_teams(user_id)
        ]

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise _not_supported("create_organization", "teams are created via Stack Auth")

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        await asyncio.sleep(0)
        raise _not_supported("update_organization", "teams are changed via Stack Auth")

    async def delete_organization(self, organization_id: str) -> bool:
        await _decline("delete_organization", "teams are deleted via Stack Auth")
        return False

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        """The team whose id is ``slug``: a team's id serves as its slug."""
        return await self.get_organization(slug)

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        """The project's teams, past the first ``offset`` of them and at most ``limit``: a
        caller pages them until a short page, as every listing."""
        teams = await self._client.list_teams()
        return [
            map_stack_auth_team_to_organization(team)
            for team in teams[max(offset, 0) :][: max(limit, 0)]
        ]

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        await _decline("add_user_to_organization", "team membership is managed via Stack Auth")
        return False

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        await _decline("remove_user_from_organization", "team membership is managed via Stack Auth")
        return False

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """The members of the team, past the first ``offset`` of them and at most ``limit``."""
        return await self._team_users(organization_id, _every_user, offset, limit)

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        await _decline(
            "set_user_organization_role", "use assign_role and remove_role for team roles"
        )
        return False

    # -- lifecycle ----------------------------------------------------------------------------

    async def health_check(self) -> bool:
        return await self._client.health_check()

    async def close(self) -> None:
        await self._client.close()


def _not_supported(operation: str, reason: str) -> NotSupportedError:
    return NotSupportedError(
        f"{operation} is not supported by StackAuthProvider: {reason}.",
        operation=operation,
        provider=PROVIDER_TYPE,
    )
