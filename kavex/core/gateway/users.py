"""Users and what they may do: users read, created, updated and given passwords (audited,
with the system's reserved metadata and platform administration kept out of callers' hands),
and their permissions and roles."""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any, TypeVar

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.exceptions import (
    InvalidCredentialsError,
    OrganizationNotFoundError,
    RoleNotFoundError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.gateway.construction import _GatewayBase
from kavex.core.gateway.failures import _answers_outage, _ErrorMapping, _failure
from kavex.core.gateway.logs import logger
from kavex.core.missing_slot import missing_slot
from kavex.core.roles.mappings import ProviderType, get_standard_role_from_provider
from kavex.core.roles.standard import StandardRole
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.user import User

if TYPE_CHECKING:
    from kavex.core.protocols.user_store import UserStoreProvider

_ERR_USER_NOT_FOUND = "User not found"
_RESERVED_METADATA_KEYS = frozenset({"created_via", "is_platform_admin"})

_ERR_PLATFORM_ADMIN_ROLE = (
    "Role '{role}' grants platform administration and cannot be given through the gateway's "
    "user operations; create platform administrators with the administration command line "
    "(kavex bootstrap)"
)

_T_UserInput = TypeVar("_T_UserInput", UserCreateInput, UserUpdateInput)

_UPDATE_ERRORS: _ErrorMapping = (
    (UserNotFoundError, ErrorCode.USER_NOT_FOUND),
    (UserAlreadyExistsError, ErrorCode.USER_ALREADY_EXISTS),  # an address or name taken
    (ValidationError, ErrorCode.VALIDATION_ERROR),
)
_CREATE_ERRORS: _ErrorMapping = (
    (UserAlreadyExistsError, ErrorCode.USER_ALREADY_EXISTS),
    (OrganizationNotFoundError, ErrorCode.ORGANIZATION_NOT_FOUND),
    # A role the organisation does not have is a wrong input, as an invalid field is.
    ((ValidationError, RoleNotFoundError), ErrorCode.VALIDATION_ERROR),
)
_CREATE_WITH_PASSWORD_ERRORS: _ErrorMapping = (
    *_CREATE_ERRORS,
    (InvalidCredentialsError, ErrorCode.VALIDATION_ERROR),
)
_SET_PASSWORD_ERRORS: _ErrorMapping = (
    (UserNotFoundError, ErrorCode.USER_NOT_FOUND),
    ((ValidationError, InvalidCredentialsError), ErrorCode.VALIDATION_ERROR),
)


def _grants_platform_admin(role: str) -> bool:
    return any(
        get_standard_role_from_provider(role, provider_type) is StandardRole.PLATFORM_ADMIN
        for provider_type in ProviderType
    )


def _strip_reserved_metadata(
    user_data: _T_UserInput, operation: str, user_id: str | None = None
) -> _T_UserInput:
    """A copy of ``user_data`` without the system's own metadata keys; the input itself when
    it holds none. A caller must not raise privileges through metadata."""
    metadata = user_data.metadata
    if not metadata:
        return user_data
    kept = {key: value for key, value in metadata.items() if key not in _RESERVED_METADATA_KEYS}
    if len(kept) == len(metadata):
        return user_data
    extra: dict[str, Any] = {"stripped_keys": list(_RESERVED_METADATA_KEYS & metadata.keys())}
    if user_id:
        extra["user_id"] = user_id
    logger.warning("Reserved metadata keys stripped from %s", operation, extra=extra)
    # An update without metadata leaves the stored metadata alone; a new user simply has none.
    empty: dict[str, Any] | None = None if isinstance(user_data, UserUpdateInput) else {}
    return user_data.model_copy(update={"metadata": kept or empty})


@checks_text_arguments
class _UsersMixin(_GatewayBase):
    """Users, their passwords, permissions and roles."""

    @_answers_outage("user_store")
    async def get_user(self, user_id: str, organization_id: str) -> Result[User]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading users"))
        user = await self._user_store.get_user_by_id(user_id, organization_id=organization_id)
        if user is None:
            logger.warning(
                _ERR_USER_NOT_FOUND,
                extra=shown_fields({"user_id": user_id, "organization_id": organization_id}),
            )
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    @_answers_outage("user_store")
    async def get_user_by_email(self, email: str, organization_id: str) -> Result[User]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading users"))
        user = await self._user_store.get_user_by_email(email, organization_id=organization_id)
        if user is None:
            logger.warning(
                "User not found by email", extra=shown_fields({"organization_id": organization_id})
            )
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    @_answers_outage("user_store")
    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> Result[User]:
        """Change the given fields of a user; reserved metadata keys keep their stored values."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "updating users"))
        user_data = _strip_reserved_metadata(user_data, "update_user", user_id=user_id)

        async def audited() -> tuple[User, AuditEvent]:
            applied = await _keep_stored_reserved_metadata(
                user_store, user_id, user_data, organization_id
            )
            user = await user_store.update_user(user_id, applied, organization_id=organization_id)
            event = AuditEvent(
                event_type=AuditEventType.USER_UPDATED,
                severity=AuditSeverity.INFO,
                user_id=user.id,
                organization_id=organization_id,
                message=f"User updated: {shown_text(user.id)}",
                details={"updated_fields": list(applied.to_dict())},
            )
            return user, event

        return await self._audited_user_change(audited, _UPDATE_ERRORS)

    @_answers_outage("user_store")
    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> Result[User]:
        """Create a user without credentials."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "creating users"))
        user_data = _strip_reserved_metadata(user_data, "create_user")
        refused = _refuse_platform_admin_roles(user_data)
        if refused is not None:
            return refused

        async def audited() -> tuple[User, AuditEvent]:
            user = await user_store.create_user(user_data, organization_id=organization_id)
            return user, _user_created_event(
                user, organization_id, f"User created: {shown_text(user.id)}"
            )

        return await self._audited_user_change(audited, _CREATE_ERRORS)

    @_answers_outage("user_store")
    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> Result[User]:
        """Create a user together with its local password."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "creating users"))
        user_data = _strip_reserved_metadata(user_data, "create_user_with_password")
        refused = _refuse_platform_admin_roles(user_data)
        if refused is not None:
            return refused

        async def audited() -> tuple[User, AuditEvent]:
            user = await user_store.create_user_with_password(
                user_data, password, organization_id=organization_id
            )
            return user, _user_created_event(user, organization_id, "User created with password")

        return await self._audited_user_change(audited, _CREATE_WITH_PASSWORD_ERRORS)

    async def _audited_user_change(
        self, change: Callable[[], Awaitable[tuple[User, AuditEvent]]], errors: _ErrorMapping
    ) -> Result[User]:
        """Run a store change, audit it, and answer a store exception with its error code."""
        try:
            user, event = await change()
            self._emit_audit_event(event)
            return Result.ok(user)
        except Exception as exc:
            return Result.err(_failure(exc, errors, "user_store"))

    @_answers_outage("user_store")
    async def set_user_password(
        self, user_id: str, password: str, organization_id: str
    ) -> Result[None]:
        """Give a user a new local password."""
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "setting passwords"))
        try:
            async with self._password_races.changing_password(user_id):
                updated = await self._user_store.set_user_password(
                    user_id, password, organization_id=organization_id
                )
        except Exception as exc:
            return Result.err(_failure(exc, _SET_PASSWORD_ERRORS, "user_store"))
        if not updated:
            return Result.err_from_code(
                ErrorCode.INTERNAL_ERROR,
                f"Failed to set password for user '{shown_text(user_id)}'.",
            )
        self._emit_audit_event(
            AuditEvent(
                event_type=AuditEventType.CREDENTIAL_PASSWORD_UPDATED,
                severity=AuditSeverity.INFO,
                user_id=user_id,
                organization_id=organization_id,
                message="User password updated",
            )
        )
        return Result.ok(None)

    # Permissions and roles

    @_answers_outage("user_store")
    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> Result[bool]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "checking permissions"))
        return Result.ok(
            await self._user_store.check_permission(
                user_id, permission, organization_id, resource_id
            )
        )

    @_answers_outage("user_store")
    async def get_user_roles(self, user_id: str, organization_id: str) -> Result[list[str]]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading roles"))
        return Result.ok(await self._user_store.get_user_roles(user_id, organization_id))

    @_answers_outage("user_store")
    async def get_user_permissions(self, user_id: str, organization_id: str) -> Result[list[str]]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading permissions"))
        return Result.ok(await self._user_store.get_user_permissions(user_id, organization_id))


def _refuse_platform_admin_roles(user_data: UserCreateInput) -> Result[User] | None:
    """No caller of the gateway may hand out platform administration with a new user."""
    for role in user_data.roles:
        if _grants_platform_admin(role):
            return Result.err_from_code(
                ErrorCode.PERMISSION_DENIED, _ERR_PLATFORM_ADMIN_ROLE.format(role=role)
            )
    return None


async def _keep_stored_reserved_metadata(
    user_store: UserStoreProvider, user_id: str, user_data: UserUpdateInput, organization_id: str
) -> UserUpdateInput:
    """``user_data`` with the stored values of the reserved keys added to its metadata, so that
    replacing the metadata never drops what the system set (such as the bootstrap
    administrator's flag)."""
    if user_data.metadata is None:
        return user_data
    stored = await user_store.get_user_by_id(user_id, organization_id=organization_id)
    if stored is None:
        return user_data  # the store's update reports the missing user
    kept = {key: stored.metadata[key] for key in _RESERVED_METADATA_KEYS & stored.metadata.keys()}
    if not kept:
        return user_data
    return user_data.model_copy(update={"metadata": {**user_data.metadata, **kept}})


def _user_created_event(user: User, organization_id: str, message: str) -> AuditEvent:
    return AuditEvent(
        event_type=AuditEventType.USER_CREATED,
        severity=AuditSeverity.INFO,
        user_id=user.id,
        organization_id=organization_id,
        message=message,
    )
