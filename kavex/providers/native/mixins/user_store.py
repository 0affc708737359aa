"""The native user store: users, external identities, passwords, roles and permissions."""

from __future__ import annotations

import json
import logging
import uuid
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, NoReturn

from pydantic import TypeAdapter
from pydantic import ValidationError as PydanticValidationError
from sqlalchemy import case, delete, false, or_, select, update
from sqlalchemy.exc import IntegrityError

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.email_address import EmailAddress
from kavex.core.email_linking import LinkRefusal, address_update, email_link_refusal
from kavex.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    OrganizationNotFoundError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SystemRoleError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.identity_links import (
    create_or_read_link,
    identity_user_input,
    link_or_read_link,
    linked_user,
)
from kavex.core.role_changes import role_change_denied, role_change_standing
from kavex.core.roles import StandardRole, get_implied_roles
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.role import Role
from kavex.providers.native.column_values import key_is, names_a_key
from kavex.providers.native.email_match import address_is, email_is
from kavex.providers.native.hot_statements import USER_PERMISSIONS, role_names_of_user
from kavex.providers.native.integrity import violation_of
from kavex.providers.native.local_passwords import (
    check_new_password,
    new_password_hash,
    password_matches,
    require_auth_hosting,
    store_password,
)
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import (
    from_db_timestamp,
    map_external_identity_to_model_dict,
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from kavex.providers.native.models import (
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    RoleModel,
    RolePermissionModel,
    UserModel,
    UserOrganizationModel,
    UserRoleModel,
)
from kavex.providers.native.organization_scope import at_home, roles_of
from kavex.providers.native.organization_state import organization_by_id
from kavex.providers.native.paging import check_page
from kavex.providers.native.read_only import read_only_session
from kavex.providers.native.repeatable_writes import write_repeatable
from kavex.providers.native.utils import sanitize_search_query, utcnow_naive

if TYPE_CHECKING:
    from collections.abc import Sequence

    from sqlalchemy import ColumnElement, Select
    from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

    from kavex.core.types.auth import ExternalIdentity
    from kavex.core.types.delegation import ChainState
    from kavex.core.types.organization import Organization
    from kavex.core.types.user import User
    from kavex.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

_utcnow_naive = utcnow_naive

# Constraint names as the schema versions create them.
_USERS_ORGANIZATION_FK = "users_organization_id_fkey"
# A schema before version 16 has the exact constraint in place of the folded index.
_USERS_EMAIL_UNIQUE = ("uq_users_org_folded_email", "uq_users_email_org")
_USERS_USERNAME_UNIQUE = "uq_users_username_org"
_IDENTITY_UNIQUE = "uq_external_identity"
_IDENTITY_USER_FK = "external_identities_user_id_fkey"
_ROLE_NAME_UNIQUE = "roles_name_key"
_USER_ROLE_KEY = "user_roles_pkey"

# Metadata the system writes itself: a true "is_platform_admin" makes a platform administrator.
_SYSTEM_METADATA_KEYS = ("is_platform_admin", "created_via")

# The standard roles an organisation administrator may hand out: those its own role implies.
_ORG_ADMIN_GRANTABLE = frozenset(role.value for role in get_implied_roles(StandardRole.ORG_ADMIN))

_EMAIL: TypeAdapter[str] = TypeAdapter(EmailAddress)


def _generate_username_if_missing(user_dict: dict[str, Any]) -> None:
    """Give ``user_dict`` a username from its e-mail's local part, or "user", and 8 hex digits."""
    if user_dict.get("username"):
        return
    suffix = uuid.uuid4().hex[:8]
    email = user_dict.get("email")
    stem = str(email).split("@", 1)[0] if email else "user"
    user_dict["username"] = f"{stem}_{suffix}"


class _MissingOrganization(OrganizationNotFoundError, ConfigurationError):
    """A new user's organisation that does not exist: not found, as a caller can tell, and a
    ``ConfigurationError`` still for those that catch what this store always raised."""


def _handle_user_creation_integrity_error(
    error: IntegrityError, user_dict: dict[str, Any], organization_id: str
) -> NoReturn:
    """Raise the library error for the rule the database refused a new user on."""
    if violation_of(error).is_foreign_key(_USERS_ORGANIZATION_FK):
        raise _MissingOrganization(
            f"Organization '{shown_text(organization_id)}' does not exist. Create the organization first "
            "or use auto_create_default_org=True.",
            organization_id=organization_id,
        ) from error
    _raise_if_duplicate_user(error, user_dict)
    raise UserAlreadyExistsError("User already exists") from error


def _raise_if_duplicate_user(error: IntegrityError, user_dict: dict[str, Any]) -> None:
    """Raise ``UserAlreadyExistsError`` when ``error`` is a clash on e-mail or username."""
    violation = violation_of(error)
    if violation.is_unique(*_USERS_EMAIL_UNIQUE):
        raise UserAlreadyExistsError(
            f"User with email {shown_text(user_dict.get('email'))} already exists"
        ) from error
    if violation.is_unique(_USERS_USERNAME_UNIQUE):
        raise UserAlreadyExistsError(
            f"User with username {shown_text(user_dict.get('username'))} already exists"
        ) from error


def _in_home_organization(user_id: str, organization_id: str) -> Select[UserModel]:
    return select(UserModel).where(at_home(organization_id, user_id))


def _not_in_organization(user_id: str, organization_id: str) -> UserNotFoundError:
    return UserNotFoundError(
        f"User {shown_text(user_id)} not found in organization {shown_text(organization_id)}",
        user_id=user_id,
    )


def _check_storable(text: str, what: str) -> None:
    """Refuse text PostgreSQL cannot take: NUL characters or unpaired surrogates."""
    if "\x00" in text:
        raise ValidationError(f"{what} must not contain NUL characters")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise ValidationError(f"{what} is not valid Unicode text") from None


def _normalized_email(email: str) -> str:
    """The address as user records store it; an invalid one, or one they would keep as
    another address, is refused."""
    try:
        normalized: str = _EMAIL.validate_python(email)
    except PydanticValidationError as error:
        raise ValidationError(
            "The external identity's e-mail is not a valid e-mail address ("
            + error.errors()[0]["msg"]
            + ")"
        ) from error
    return normalized


# Why the account of a linked identity keeps its address, after "A linked external identity
# reports an e-mail address ".
_NO_RECORD_KEEPS = "that no record keeps (not an address, or one validation would keep as another)"
_HELD_BY_ANOTHER = "that another account of the organization holds"


def _address_kept(identity: ExternalIdentity, user: User, why: str) -> None:
    # The address is the outside provider's text: named by why, not quoted.
    logger.warning(
        "A linked external identity reports an e-mail address %s: the account keeps its address",
        why,
        extra=shown_fields(
            {
                "user_id": user.id,
                "organization_id": user.organization_id,
                "provider_type": identity.provider_type,
            }
        ),
    )


def _kept_address(identity: ExternalIdentity, user: User) -> str | None:
    """The address ``identity``, linked to ``user``, now reports, in the form records keep;
    None (logged) where no record keeps it: the account keeps its address then."""
    if not identity.email:
        return None
    try:
        return _normalized_email(identity.email)
    except ValidationError:
        _address_kept(identity, user, _NO_RECORD_KEEPS)
        return None


# Why provisioning links no identity to the account found by its address, after "User with
# email ... already exists; ".
_NOT_LINKED = {
    LinkRefusal.UNVOUCHED_IDENTITY: (
        "the external identity does not verify that address, so it is not linked"
    ),
    LinkRefusal.UNPROVED_ACCOUNT: (
        "that account never proved that address (it is unverified), so no other identity is "
        "linked to it; once its holder proves the address, mark it verified "
        "(update_user with is_verified=True), or change or remove its address"
    ),
}


def _role_display_name(name: str) -> str:
    return name.replace("_", " ").title()


@checks_text_arguments
class NativeUserStoreMixin:
    """Users, identities, passwords, roles and permissions in the native store.

    Composed after ``NativeBaseMixin``, which supplies the sessions, the configuration and
    ``_ensure_tables``; operations call each other through the provider object.
    """

    _engine: AsyncEngine
    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    if TYPE_CHECKING:

        async def _ensure_tables(self) -> None: ...

    # Frame and role loading

    async def _load_user_roles(self, session: AsyncSession, user_id: str) -> list[str]:
        statement = (
            select(RoleModel.name)
            .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
            .where(UserRoleModel.user_id == user_id)
        )
        return list((await session.execute(statement)).scalars().all())

    def _enhance_user_with_roles(self, user: User, roles: list[str]) -> User:
        return user.model_copy(update={"roles": list(roles)})

    def _is_system_role(self, role_name: str) -> bool:
        return any(role_name == role.value for role in StandardRole)

    async def _assign_roles_to_user(
        self, session: AsyncSession, user_id: str, role_names: list[str], organization_id: str
    ) -> list[str]:
        """Give the new user the roles, each one the organisation's or the platform's and held
        by the transaction until it ends: a role deleted meanwhile is not given."""
        assigned: list[str] = []
        for name in dict.fromkeys(role_names):
            role_model = await self._role_named(session, name, organization_id, platform=True)
            if role_model is None:
                raise RoleNotFoundError(
                    f"Role '{shown_text(name)}' not found in database", details={"role": name}
                )
            session.add(UserRoleModel(user_id=user_id, role_id=role_model.id))
            assigned.append(name)
        return assigned

    def _map_role_model_to_role(self, role_model: RoleModel) -> Role:
        return Role(
            id=role_model.id,
            name=role_model.name,
            display_name=_role_display_name(role_model.name),
            description=role_model.description,
            permissions=[],
            is_system=self._is_system_role(role_model.name),
            organization_id=role_model.organization_id,
            metadata={},
            created_at=from_db_timestamp(role_model.created_at),
            updated_at=None,
        )

    # Look-ups

    async def _get_user(
        self, *conditions: ColumnElement[bool], prefer: ColumnElement[bool] | None = None
    ) -> User | None:
        """The user that ``conditions`` select (the first by ``prefer`` when several may), with
        its role names, in one statement."""
        await self._ensure_tables()
        statement = select(UserModel, role_names_of_user()).where(*conditions)
        if prefer is not None:
            statement = statement.order_by(prefer, UserModel.created_at, UserModel.id).limit(1)
        async with read_only_session(self._session_factory) as session:
            row = (await session.execute(statement)).one_or_none()
            if row is None:
                return None
            user_model, roles = row
            return self._enhance_user_with_roles(map_user_model_to_user(user_model), roles or [])

    async def get_user_by_id(self, user_id: str, organization_id: str) -> User | None:
        """Get a user by their internal ID."""
        return await self._get_user(at_home(organization_id, user_id))

    async def read_chain_state(
        self,
        agent_ids: Sequence[str],
        organization_id: str | None,
        user_id: str | None,
        session_id: str | None,
    ) -> ChainState | None:
        """What ``get_agents`` tells of ``agent_ids``, ``get_organization`` of the
        organisation, ``get_user_by_id`` of the user at home there and
        ``get_active_sessions`` of that user's session ``session_id`` (each when given), read
        in one statement outside a transaction. Taken only while each of those look-ups is
        still the library's own on this store (``takes_road``): an application's own answer
        is asked then."""
        from kavex.providers.native.chain_state import read_chain_state

        return await read_chain_state(self, agent_ids, organization_id, user_id, session_id)

    async def get_user_by_email(self, email: str, organization_id: str) -> User | None:
        """Get a user by their email address."""
        if not names_a_key(email):
            return None  # names no address, nor an order of the addresses it would match
        # Letter case does not tell addresses apart; an exact spelling wins over a variant.
        return await self._get_user(
            *email_is(email, organization_id), prefer=UserModel.email != email
        )

    async def get_user_by_username(self, username: str, organization_id: str) -> User | None:
        """Get a user by their username."""
        return await self._get_user(key_is(UserModel.username, username), at_home(organization_id))

    async def get_user_by_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """Get a user by their external identity: the user it is linked to in the
        organisation (an identity is linked to one user per organisation)."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            identity = (
                await session.execute(
                    select(ExternalIdentityModel).where(
                        ExternalIdentityModel.provider_type == external_identity.provider_type,
                        ExternalIdentityModel.provider_id == external_identity.provider_id,
                        ExternalIdentityModel.external_id == external_identity.external_id,
                        key_is(ExternalIdentityModel.organization_id, organization_id),
                    )
                )
            ).scalar_one_or_none()
            if identity is None:
                return None
            row = (
                await session.execute(_in_home_organization(identity.user_id, organization_id))
            ).scalar_one_or_none()
            if row is None:
                return None
            roles = await self._load_user_roles(session, row.id)
        # The stamp of the identity's last use comes last, and is skipped when another
        # transaction holds the row (another login of the same user stamping it): logins of
        # one user never queue behind each other on that row.
        unlocked = (
            select(ExternalIdentityModel.id)
            .where(ExternalIdentityModel.id == identity.id)
            .with_for_update(skip_locked=True)
        )
        await write_repeatable(
            self._session_factory,
            update(ExternalIdentityModel)
            .where(ExternalIdentityModel.id.in_(unlocked))
            .values(last_used_at=_utcnow_naive()),
        )
        user = map_user_model_to_user(row, include_external_identity=identity)
        return self._enhance_user_with_roles(user, roles)

    # Creation

    async def _prepare_user_creation(
        self, user_data: UserCreateInput, organization_id: str
    ) -> tuple[dict[str, Any], dict[str, Any], ExternalIdentity | None, list[str]]:
        user_dict = user_data.to_dict()
        user_dict["organization_id"] = organization_id
        await self._ensure_tables()
        external_identity: ExternalIdentity | None = user_dict.pop("external_identity", None)
        requested_roles: list[str] = user_dict.pop("roles", None) or []
        default_role = self.config.auto_assign_default_role
        if not requested_roles and default_role:
            requested_roles = [default_role]
        _generate_username_if_missing(user_dict)
        model_dict = map_user_data_to_model_dict(user_dict)
        model_dict["id"] = str(uuid.uuid4())
        return user_dict, model_dict, external_identity, requested_roles

    async def _insert_user_and_dependencies(
        self,
        session: AsyncSession,
        model_dict: dict[str, Any],
        external_identity: ExternalIdentity | None,
        requested_roles: list[str],
    ) -> tuple[UserModel, ExternalIdentityModel | None, list[str]]:
        user_model = UserModel(**model_dict)
        session.add(user_model)
        await session.flush()
        identity_model = None
        if external_identity is not None:
            identity_values = map_external_identity_to_model_dict(
                external_identity, user_model.id, user_model.organization_id
            )
            identity_values["id"] = str(uuid.uuid4())
            identity_model = ExternalIdentityModel(**identity_values)
            session.add(identity_model)
        assigned = await self._assign_roles_to_user(
            session, user_model.id, requested_roles, user_model.organization_id
        )
        return user_model, identity_model, assigned

    async def _store_new_user(
        self,
        prepared: tuple[dict[str, Any], dict[str, Any], ExternalIdentity | None, list[str]],
        organization_id: str,
        credential: tuple[str, str] | None,
    ) -> User:
        """Insert a prepared user (with a hash and its algorithm, if given) in one transaction."""
        user_dict, model_dict, external_identity, requested_roles = prepared
        async with self._session_factory() as session:
            try:
                user_model, identity_model, assigned = await self._insert_user_and_dependencies(
                    session, model_dict, external_identity, requested_roles
                )
                if credential is not None:
                    hashed, algo = credential
                    session.add(
                        LocalCredentialModel(user_id=user_model.id, hashed_secret=hashed, algo=algo)
                    )
                await commit_settled(session)
            except RoleNotFoundError:
                await session.rollback()
                raise
            except IntegrityError as error:
                await session.rollback()
                _handle_user_creation_integrity_error(error, user_dict, organization_id)
            if credential is None:
                logger.info(
                    "Created user %s with username %s",
                    shown_text(user_model.id),
                    shown_text(user_model.username),
                )
            else:
                logger.info(
                    "Created user %s with local credentials",
                    shown_text(user_model.id),
                    extra=shown_fields(
                        {"user_id": user_model.id, "organization_id": organization_id}
                    ),
                )
            user = map_user_model_to_user(user_model, include_external_identity=identity_model)
            return self._enhance_user_with_roles(user, assigned)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        """Create a user with its roles (the default role when none are asked for)."""
        prepared = await self._prepare_user_creation(user_data, organization_id)
        return await self._store_new_user(prepared, organization_id, credential=None)

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> User:
        """Create a user and its local password in one transaction."""
        require_auth_hosting(self.config)
        check_new_password(password)
        credential = await new_password_hash(password)
        prepared = await self._prepare_user_creation(user_data, organization_id)
        return await self._store_new_user(prepared, organization_id, credential=credential)

    # Update, deletion, listing and search

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> User:
        """Update an existing user."""
        await self._ensure_tables()
        changes = user_data.to_dict()
        if "metadata" in changes:
            changes["metadata"] = {
                key: value
                for key, value in changes["metadata"].items()
                if key not in _SYSTEM_METADATA_KEYS
            }
        model_dict = map_user_data_to_model_dict(changes)
        if "email" in model_dict and "is_verified" not in model_dict:
            # Nobody proved another address: the account is verified for it only when told so,
            # else its holder could claim somebody else's address and be linked to its owner.
            model_dict["is_verified"] = case(
                (address_is(model_dict["email"]), UserModel.is_verified), else_=false()
            )
        if not model_dict:
            user = await self.get_user_by_id(user_id, organization_id)
            if user is None:
                raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id)
            return user
        async with self._session_factory() as session:
            if "metadata_json" in model_dict:
                # The new metadata replaces the old, except what the system wrote itself.
                stored = (
                    await session.execute(
                        _in_home_organization(user_id, organization_id).with_for_update()
                    )
                ).scalar_one_or_none()
                if stored is None:
                    raise _not_in_organization(user_id, organization_id)
                kept = map_user_model_to_user(stored).metadata
                merged = changes["metadata"] | {
                    key: kept[key] for key in _SYSTEM_METADATA_KEYS if key in kept
                }
                model_dict["metadata_json"] = json.dumps(merged)
            statement = (
                update(UserModel)
                .where(at_home(organization_id, user_id))
                .values(**model_dict)
                .returning(UserModel)
            )
            try:
                row = (await session.execute(statement)).scalar_one_or_none()
            except IntegrityError as error:
                _raise_if_duplicate_user(error, changes)
                raise
            if row is None:
                raise _not_in_organization(user_id, organization_id)
            await commit_settled(session)
            logger.info("Updated user %s", shown_text(user_id))
            return map_user_model_to_user(row)

    async def delete_user(self, user_id: str, organization_id: str) -> bool:
        """Delete a user."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            result = await session.execute(
                delete(UserModel).where(at_home(organization_id, user_id))
            )
            await commit_settled(session)
            if result.rowcount == 0:  # type: ignore[attr-defined]
                raise _not_in_organization(user_id, organization_id)
            logger.info("Deleted user %s", shown_text(user_id))
            return True

    async def _list_where(
        self, condition: ColumnElement[bool], offset: int, limit: int
    ) -> list[User]:
        """One page of the users ``condition`` selects, oldest first (ties by id)."""
        check_page(offset, limit)
        await self._ensure_tables()
        statement = (
            select(UserModel)
            .where(condition)
            .order_by(UserModel.created_at, UserModel.id)
            .offset(offset)
            .limit(limit)
        )
        async with self._session_factory() as session:
            rows = (await session.execute(statement)).scalars().all()
            return [map_user_model_to_user(row) for row in rows]

    async def list_users(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """List users within an organization."""
        return await self._list_where(at_home(organization_id), offset, limit)

    async def search_users(self, query: str, organization_id: str, limit: int = 100) -> list[User]:
        """Search for users by name, email, or username."""
        _check_storable(query or "", "The search query")
        pattern = "%" + sanitize_search_query(query) + "%"
        matches = or_(
            UserModel.email.ilike(pattern),
            UserModel.username.ilike(pattern),
            UserModel.display_name.ilike(pattern),
            UserModel.first_name.ilike(pattern),
            UserModel.last_name.ilike(pattern),
        )
        return await self._list_where(at_home(organization_id) & matches, 0, limit)

    # External identities and just-in-time provisioning

    async def link_external_identity(
        self, user_id: str, external_identity: ExternalIdentity, organization_id: str
    ) -> bool:
        """Link an external identity to a user."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            user = (
                await session.execute(_in_home_organization(user_id, organization_id))
            ).scalar_one_or_none()
            if user is None:
                raise _not_in_organization(user_id, organization_id)
            values = map_external_identity_to_model_dict(
                external_identity, user_id, user.organization_id
            )
            values["id"] = str(uuid.uuid4())
            session.add(ExternalIdentityModel(**values))
            try:
                await commit_settled(session)
            except IntegrityError as error:
                await session.rollback()
                violation = violation_of(error)
                if violation.is_unique(_IDENTITY_UNIQUE):
                    raise IdentityAlreadyLinkedError(
                        f"External identity {shown_text(external_identity.external_id)} is already linked"
                    ) from error
                if violation.is_foreign_key(_IDENTITY_USER_FK):  # deleted meanwhile
                    raise _not_in_organization(user_id, organization_id) from error
                raise
            logger.info(
                "Linked external identity %s (%s) to user %s",
                shown_text(external_identity.external_id),
                shown_text(external_identity.provider_type),
                shown_text(user_id),
            )
            return True

    async def unlink_external_identity(
        self, user_id: str, provider_type: str, provider_id: str, organization_id: str
    ) -> bool:
        """Unlink an external identity from a user."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            user = (
                await session.execute(_in_home_organization(user_id, organization_id))
            ).scalar_one_or_none()
            if user is None:
                return False
            result = await session.execute(
                delete(ExternalIdentityModel).where(
                    ExternalIdentityModel.user_id == user_id,
                    key_is(ExternalIdentityModel.provider_type, provider_type),
                    key_is(ExternalIdentityModel.provider_id, provider_id),
                )
            )
            await commit_settled(session)
            if result.rowcount == 0:  # type: ignore[attr-defined]
                return False
            logger.info(
                "Unlinked external identity from user %s (provider: %s/%s)",
                shown_text(user_id),
                shown_text(provider_type),
                shown_text(provider_id),
            )
            return True

    async def upsert_user_from_external_identity(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User:
        """Create or update a user from an external identity (JIT provisioning)."""
        await self._ensure_tables()
        user = await self.get_user_by_external_identity(external_identity, organization_id)
        if user is not None:
            changes = address_update(
                user, external_identity, _kept_address(external_identity, user)
            )
            display_name = external_identity.display_name
            if display_name and display_name != user.display_name:
                changes["display_name"] = display_name
            if not changes:
                return user
            try:
                return await self.update_user(user.id, UserUpdateInput(**changes), organization_id)
            except UserAlreadyExistsError:
                # The address is the one unique value among the changes: the rest still holds.
                _address_kept(external_identity, user, _HELD_BY_ANOTHER)
                changes.pop("email")
                changes.pop("is_verified", None)
                if not changes:
                    return user
                return await self.update_user(user.id, UserUpdateInput(**changes), organization_id)
        email = _normalized_email(external_identity.email) if external_identity.email else None
        if email:
            user = await self.get_user_by_email(email, organization_id)
            if user is not None:
                refusal = email_link_refusal(external_identity, user)
                if refusal is None:
                    await link_or_read_link(self, user, external_identity, organization_id)
                elif await linked_user(self, external_identity, organization_id, user.id) is None:
                    # Linking by an unproven address would hand the account to whoever claims
                    # it; only a concurrent first call that made the account linked it.
                    raise UserAlreadyExistsError(
                        f"User with email {shown_text(email)} already exists; "
                        + _NOT_LINKED[refusal]
                    )
                found = await self.get_user_by_id(user.id, organization_id)
                return found if found is not None else user
        metadata = {
            "created_via_jit": True,
            "first_login_at": datetime.now(timezone.utc).isoformat(),
            "external_provider_type": external_identity.provider_type,
        }
        user_data = identity_user_input(external_identity, email, metadata)
        return await create_or_read_link(self, user_data, external_identity, organization_id)

    # Passwords

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Set or replace the local password of a user at home in the organisation, ending its
        sessions; an administrative operation that needs no current password."""
        require_auth_hosting(self.config)
        check_new_password(password)
        await self._ensure_tables()
        credential = await new_password_hash(password)  # before any connection is held
        async with self._session_factory() as session:
            found = await session.execute(
                select(UserModel.id).where(at_home(organization_id, user_id))
            )
            if found.first() is None:
                raise _not_in_organization(user_id, organization_id)
            await store_password(session, user_id, credential)
            await commit_settled(session)
        logger.info("Set password for user %s", shown_text(user_id))
        return True

    async def verify_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        """Verify a user's password without full authentication."""
        if not self.config.enable_auth_hosting:
            return False
        await self._ensure_tables()
        async with self._session_factory() as session:
            hashed = (
                await session.execute(
                    select(LocalCredentialModel.hashed_secret)
                    .join(UserModel, UserModel.id == LocalCredentialModel.user_id)
                    .where(at_home(organization_id, user_id))
                )
            ).scalar_one_or_none()
        if hashed is None:
            return False
        return await password_matches(password, hashed, user_id)

    # Role assignment and its authorisation

    def _hands_out(self, role: str, found: RoleModel | None, organization_id: str) -> bool:
        """Whether an administrator of the organisation may assign or remove ``role`` (its row
        as the organisation finds it, if any): a standard role her own implies, or a custom
        role made in her organisation. The platform's roles (``platform_admin``, custom roles
        made before roles had an organisation) are not hers to hand out, and another
        organisation's she does not find."""
        if role in _ORG_ADMIN_GRANTABLE:
            return True
        if self._is_system_role(role) or found is None:
            return False
        return found.organization_id == organization_id

    async def get_user_roles(self, user_id: str, organization_id: str) -> list[str]:
        """Names of the user's roles; none for a user not at home in the organisation (a
        membership there lends it no roles)."""
        await self._ensure_tables()
        statement = (
            select(RoleModel.name)
            .join(UserRoleModel, RoleModel.id == UserRoleModel.role_id)
            .join(UserModel, UserModel.id == UserRoleModel.user_id)
            .where(at_home(organization_id, user_id))
        )
        async with self._session_factory() as session:
            return list((await session.execute(statement)).scalars().all())

    @asynccontextmanager
    async def _role_change(
        self, user_id: str, role: str, organization_id: str, caller_id: str, operation: str
    ) -> AsyncIterator[tuple[AsyncSession, RoleModel]]:
        """An authorised change of ``role`` for a user at home in the organisation: the
        session to make it in and the role's row, which the session holds from the caller's
        check to its end, so that the role the check allowed is the role changed."""
        caller = await self.get_user_by_id(caller_id, organization_id)
        standing = role_change_standing(caller, caller_id, organization_id)
        await self._ensure_tables()
        async with self._session_factory() as session:
            role_model = await self._role_named(session, role, organization_id, platform=True)
            if not (
                standing is StandardRole.PLATFORM_ADMIN
                or (
                    standing is StandardRole.ORG_ADMIN
                    and self._hands_out(role, role_model, organization_id)
                )
            ):
                raise role_change_denied(caller_id, user_id, organization_id, operation)
            user = (
                await session.execute(_in_home_organization(user_id, organization_id))
            ).scalar_one_or_none()
            if user is None:
                raise _not_in_organization(user_id, organization_id)
            if role_model is None:
                raise RoleNotFoundError(
                    f"Role not found in database: {shown_text(role)}", details={"role": role}
                )
            yield session, role_model

    async def assign_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Give a user a role; false when the user already holds it."""
        async with self._role_change(user_id, role, organization_id, caller_id, "assign") as (
            session,
            role_model,
        ):
            held = await session.execute(
                select(UserRoleModel.user_id).where(
                    UserRoleModel.user_id == user_id, UserRoleModel.role_id == role_model.id
                )
            )
            if held.first() is not None:
                return False
            session.add(UserRoleModel(user_id=user_id, role_id=role_model.id))
            try:
                await commit_settled(session)
            except IntegrityError as error:
                if violation_of(error).is_unique(_USER_ROLE_KEY):
                    return False  # a concurrent assignment won
                raise
            logger.info("Assigned role '%s' to user %s", shown_text(role), shown_text(user_id))
            return True

    async def remove_role(
        self, user_id: str, role: str, organization_id: str, caller_id: str
    ) -> bool:
        """Take a role away from a user."""
        async with self._role_change(user_id, role, organization_id, caller_id, "remove") as (
            session,
            role_model,
        ):
            await session.execute(
                delete(UserRoleModel).where(
                    UserRoleModel.user_id == user_id, UserRoleModel.role_id == role_model.id
                )
            )
            await commit_settled(session)
            logger.info("Removed role '%s' from user %s", shown_text(role), shown_text(user_id))
            return True

    # Permissions

    async def get_user_permissions(self, user_id: str, organization_id: str) -> list[str]:
        """Permission names held through roles or granted directly, in no set order; none for
        a user not at home in the organisation."""
        if not (names_a_key(user_id) and names_a_key(organization_id)):
            return []  # names no user: the prepared read would not even bind it
        await self._ensure_tables()
        rows = await USER_PERMISSIONS.fetch(
            self._engine, user_id=user_id, organization_id=organization_id
        )
        return [row["name"] for row in rows]

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> bool:
        """Whether the user holds the permission, by exact name."""
        return permission in await self.get_user_permissions(user_id, organization_id)

    # Role catalogue

    async def _role_named(
        self, session: AsyncSession, name: str, organization_id: str, *, platform: bool
    ) -> RoleModel | None:
        """The role of that name the organisation finds (with ``platform``, the platform's
        too), held by the transaction until it ends: for a change, its row is locked; for an
        assignment, it cannot be deleted meanwhile."""
        statement = select(RoleModel).where(
            key_is(RoleModel.name, name), roles_of(organization_id, platform=platform)
        )
        locked = statement.with_for_update(key_share=platform)
        return (await session.execute(locked)).scalar_one_or_none()

    async def _role_to_change(
        self, session: AsyncSession, role_name: str, organization_id: str, operation: str
    ) -> RoleModel:
        """The custom role of the organisation that ``operation`` ("modify" or "delete")
        changes, its row locked; the platform's roles are no organisation's to change, and
        another organisation's is not found."""
        role_model = await self._role_named(session, role_name, organization_id, platform=False)
        if role_model is not None:
            return role_model
        platform_role = await session.scalar(
            select(RoleModel.id).where(
                key_is(RoleModel.name, role_name), RoleModel.organization_id.is_(None)
            )
        )
        if platform_role is not None:
            raise SystemRoleError(
                f"Cannot {operation} role '{shown_text(role_name)}': it is the platform's (made before "
                "roles had an organization), and no organization's call changes it"
            )
        raise RoleNotFoundError(f"Role '{shown_text(role_name)}' not found")

    async def create_role(
        self,
        name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Create a custom role of the organisation, which its administrators may hand out."""
        if not names_a_key(organization_id):
            # Without one it would be the platform's, which no organisation's call changes.
            raise ValidationError(
                "A custom role is made in an organization: name the organization it belongs to"
            )
        await self._ensure_tables()
        if self._is_system_role(name):
            raise RoleAlreadyExistsError(
                f"Cannot create role '{shown_text(name)}' - conflicts with system role"
            )
        async with self._session_factory() as session:
            # Role names are one catalogue across organisations.
            taken = await session.scalar(select(RoleModel.id).where(key_is(RoleModel.name, name)))
            if taken is not None:
                raise RoleAlreadyExistsError(f"Role '{shown_text(name)}' already exists")
            role_model = RoleModel(
                name=name,
                description=description,
                created_at=_utcnow_naive(),
                organization_id=organization_id,
            )
            session.add(role_model)
            try:
                await commit_settled(session)
            except IntegrityError as error:
                if violation_of(error).is_unique(_ROLE_NAME_UNIQUE):
                    raise RoleAlreadyExistsError(
                        f"Role '{shown_text(name)}' already exists"
                    ) from error
                raise
            logger.info("Created custom role: %s", shown_text(name))
            return self._map_role_model_to_role(role_model)

    async def get_role(self, role_name: str, organization_id: str) -> Role | None:
        """The role of that name, the organisation's own or the platform's."""
        await self._ensure_tables()
        statement = select(RoleModel).where(
            key_is(RoleModel.name, role_name), roles_of(organization_id, platform=True)
        )
        async with read_only_session(self._session_factory) as session:
            role_model = (await session.execute(statement)).scalar_one_or_none()
            return None if role_model is None else self._map_role_model_to_role(role_model)

    async def list_roles(self, organization_id: str) -> list[Role]:
        """The roles of the organisation, the platform's (system roles among them) and its
        own custom roles, by name."""
        await self._ensure_tables()
        statement = (
            select(RoleModel)
            .where(roles_of(organization_id, platform=True))
            .order_by(RoleModel.name)
        )
        async with read_only_session(self._session_factory) as session:
            rows = (await session.execute(statement)).scalars()
            return [self._map_role_model_to_role(row) for row in rows.all()]

    async def update_role(
        self,
        role_name: str,
        organization_id: str,
        description: str | None = None,
        permissions: list[str] | None = None,
    ) -> Role:
        """Change a custom role of the organisation."""
        await self._ensure_tables()
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot modify system role: {shown_text(role_name)}")
        async with self._session_factory() as session:
            role_model = await self._role_to_change(session, role_name, organization_id, "modify")
            if description is not None:
                role_model.description = description
            await commit_settled(session)
            logger.info("Updated role: %s", shown_text(role_name))
            return self._map_role_model_to_role(role_model)

    async def delete_role(self, role_name: str, organization_id: str) -> bool:
        """Delete a custom role of the organisation, taking it from every user who holds it."""
        await self._ensure_tables()
        if self._is_system_role(role_name):
            raise SystemRoleError(f"Cannot delete system role: {shown_text(role_name)}")
        async with self._session_factory() as session:
            role_model = await self._role_to_change(session, role_name, organization_id, "delete")
            await session.execute(
                delete(UserRoleModel).where(UserRoleModel.role_id == role_model.id)
            )
            await session.execute(
                delete(RolePermissionModel).where(RolePermissionModel.role_id == role_model.id)
            )
            await session.execute(delete(RoleModel).where(RoleModel.id == role_model.id))
            await commit_settled(session)
            logger.info("Deleted role: %s", shown_text(role_name))
            return True

    # Organisation context

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organisation with this id, or none."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            return await organization_by_id(session, organization_id)

    async def get_user_organizations(self, user_id: str) -> list[Organization]:
        """The organisations the user is a member of, oldest first."""
        await self._ensure_tables()
        statement = (
            select(OrganizationModel)
            .join(
                UserOrganizationModel,
                OrganizationModel.id == UserOrganizationModel.organization_id,
            )
            .where(key_is(UserOrganizationModel.user_id, user_id))
            .order_by(OrganizationModel.created_at, OrganizationModel.id)
        )
        async with self._session_factory() as session:
            rows = (await session.execute(statement)).scalars().all()
            return [map_organization_model_to_organization(row) for row in rows]


PostgreSQLUserStoreMixin = NativeUserStoreMixin
