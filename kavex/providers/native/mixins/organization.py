"""Native organisations: records with unique slugs, and the members of each."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, NoReturn

from sqlalchemy import delete, select, update
from sqlalchemy.dialects.postgresql import insert
from sqlalchemy.exc import IntegrityError

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import (
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.inputs import OrganizationCreateInput, OrganizationUpdateInput
from kavex.providers.native.column_values import key_is, names_a_key
from kavex.providers.native.integrity import violation_of
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import (
    map_org_data_to_model_dict,
    map_organization_model_to_organization,
    map_user_model_to_user,
)
from kavex.providers.native.models import OrganizationModel, UserModel, UserOrganizationModel
from kavex.providers.native.organization_scope import of_organization
from kavex.providers.native.organization_state import organization_by_id
from kavex.providers.native.paging import check_page
from kavex.providers.native.utils import utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from kavex.core.types.organization import Organization
    from kavex.core.types.user import User
    from kavex.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

_utcnow_naive = utcnow_naive

# Constraint names as the schema versions create them.
_SLUG_UNIQUE = "organizations_slug_key"
_OWNER_FK = "fk_organizations_owner_id"
_MEMBER_USER_FK = "user_organizations_user_id_fkey"
_MEMBER_ORGANIZATION_FK = "user_organizations_organization_id_fkey"
# The keys that keep an organisation from being deleted: its users' and its agents'.
_HOME_FKS = ("users_organization_id_fkey", "agents_operator_org_id_fkey")

# Column widths of organizations.name, organizations.slug and user_organizations.role.
_NAME_MAX = 255
_SLUG_MAX = 100
_ROLE_MAX = 100


def _kept(text: str) -> str:
    """The letters, digits and hyphens of ``text``, in order."""
    return "".join(character for character in text if character == "-" or character.isalnum())


def _normalized_slug(slug: Any) -> str:
    """A given slug lower-cased, without hyphens at its ends, then only letters, digits and
    hyphens; empty when nothing usable is left."""
    if not slug:
        return ""
    if not isinstance(slug, str):
        raise ValueError("Organization slug must be text")
    return _kept(slug.lower().strip("-"))


def _checked_slug(slug: str) -> str:
    if len(slug) > _SLUG_MAX:
        raise ValueError(f"Organization slug must be at most {_SLUG_MAX} characters")
    return slug


def _slug_for(given: Any, name: str) -> str:
    """The slug of a new organisation: the given one normalised, else one made from the name."""
    slug = _normalized_slug(given) or _kept(name.lower().replace(" ", "-"))
    if not slug:
        raise ValueError("Cannot generate a valid slug from the organization name")
    return _checked_slug(slug)


def _checked_name(name: Any, required: bool = True) -> str:
    if required and not name:
        raise ValueError("Organization name is required")
    if not isinstance(name, str):
        raise ValueError("Organization name must be text")
    if len(name) > _NAME_MAX:
        raise ValueError(f"Organization name must be at most {_NAME_MAX} characters")
    return name


def _checked_role(role: str | None) -> str | None:
    if role is not None and len(role) > _ROLE_MAX:
        raise ValueError(f"Membership role must be at most {_ROLE_MAX} characters")
    return role


def _raise_for_clash(error: IntegrityError, org_data: Mapping[str, Any], slug: str) -> None:
    """Raise the library error for a refused organisation row: a taken slug, or an owner that
    names no user (not found, never "already exists"); return for any other rule."""
    violation = violation_of(error)
    if violation.is_foreign_key(_OWNER_FK):
        owner_id = org_data.get("owner_id")
        raise UserNotFoundError(
            f"Owner user {shown_text(owner_id)} not found", user_id=owner_id
        ) from error
    if violation.is_unique(_SLUG_UNIQUE):
        raise OrganizationAlreadyExistsError(
            f"Organization with slug '{shown_text(slug)}' already exists"
        ) from error


def _raise_for_member(error: IntegrityError, user_id: str, organization_id: str) -> NoReturn:
    """The user or organisation of a new membership went away meanwhile."""
    violation = violation_of(error)
    if violation.is_foreign_key(_MEMBER_ORGANIZATION_FK):
        raise OrganizationNotFoundError(
            f"Organization {shown_text(organization_id)} not found", organization_id=organization_id
        ) from error
    if violation.is_foreign_key(_MEMBER_USER_FK):
        raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id) from error
    raise error


def _not_found(organization_id: str) -> OrganizationNotFoundError:
    return OrganizationNotFoundError(
        f"Organization {shown_text(organization_id)} not found", organization_id=organization_id
    )


@checks_text_arguments
class NativeOrganizationMixin:
    """Organisations and memberships in the native store.

    Needs from the base mixin: ``config``, ``_session_factory`` and ``_ensure_tables``.
    """

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    if TYPE_CHECKING:

        async def _ensure_tables(self) -> None: ...

    def _model_to_organization(self, model: OrganizationModel) -> Organization:
        return map_organization_model_to_organization(model)

    @staticmethod
    def _apply_org_updates(model: OrganizationModel, org_data: dict[str, Any]) -> None:
        model_dict = map_org_data_to_model_dict(org_data)
        if "slug" in model_dict:
            # A slug is stored in one form, however it arrives.
            slug = _normalized_slug(model_dict["slug"])
            if not slug:
                raise ValueError(
                    f"Organization slug {model_dict['slug']!r} holds no letter, digit or hyphen"
                )
            model_dict["slug"] = _checked_slug(slug)
        if "name" in model_dict:
            model_dict["name"] = _checked_name(model_dict["name"], required=False)
        for key, value in model_dict.items():
            setattr(model, key, value)
        model.updated_at = _utcnow_naive()

    # Creation, update and deletion

    async def create_organization(
        self, org_data: OrganizationCreateInput | dict[str, Any]
    ) -> Organization:
        """Store a new organisation with a normalised, unique slug."""
        await self._ensure_tables()
        data: Mapping[str, Any] = (
            org_data.to_dict() if isinstance(org_data, OrganizationCreateInput) else org_data
        )
        name = _checked_name(data.get("name"))
        slug = _slug_for(data.get("slug"), name)
        org_id = data.get("id") or str(uuid.uuid4())
        if not isinstance(org_id, str):
            raise ValueError("Organization id must be text")
        async with self._session_factory() as session:
            try:
                model_dict = map_org_data_to_model_dict(data)
                model = OrganizationModel(
                    id=org_id,
                    name=name,
                    slug=slug,
                    description=model_dict.get("description"),
                    is_active=True
                    if model_dict.get("is_active") is None
                    else model_dict["is_active"],
                    owner_id=model_dict.get("owner_id"),
                    settings_json=model_dict.get("settings_json"),
                    metadata_json=model_dict.get("metadata_json"),
                    created_at=_utcnow_naive(),
                )
                session.add(model)
                await commit_settled(session)
            except IntegrityError as error:
                await session.rollback()
                _raise_for_clash(error, data, slug)
                raise OrganizationAlreadyExistsError("Organization already exists") from error
            logger.info(
                "Created organization %s with slug %s", shown_text(org_id), shown_text(slug)
            )
            return self._model_to_organization(model)

    async def update_organization(
        self, organization_id: str, org_data: OrganizationUpdateInput | dict[str, Any]
    ) -> Organization:
        """Change the given fields and stamp ``updated_at``."""
        await self._ensure_tables()
        data = org_data.to_dict() if isinstance(org_data, OrganizationUpdateInput) else org_data
        async with self._session_factory() as session:
            model = (
                await session.execute(
                    select(OrganizationModel).where(key_is(OrganizationModel.id, organization_id))
                )
            ).scalar_one_or_none()
            if model is None:
                raise _not_found(organization_id)
            self._apply_org_updates(model, data)
            slug = model.slug  # the row is expired by a rollback
            try:
                await commit_settled(session)
            except IntegrityError as error:
                await session.rollback()
                _raise_for_clash(error, data, slug)
                raise
            logger.info("Updated organization %s", shown_text(organization_id))
            return self._model_to_organization(model)

    async def delete_organization(self, organization_id: str) -> bool:
        """Delete the organisation and its membership rows."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            if await organization_by_id(session, organization_id) is None:
                raise _not_found(organization_id)
            await session.execute(
                delete(UserOrganizationModel).where(
                    UserOrganizationModel.organization_id == organization_id
                )
            )
            try:
                await session.execute(
                    delete(OrganizationModel).where(OrganizationModel.id == organization_id)
                )
            except IntegrityError as error:
                if violation_of(error).is_foreign_key(*_HOME_FKS):
                    raise ValidationError(
                        f"Organization {shown_text(organization_id)} is still the home of users or the "
                        "operator of agents; delete or move them first.",
                        details={"organization_id": organization_id},
                    ) from error
                raise
            await commit_settled(session)
            logger.info("Deleted organization %s", shown_text(organization_id))
        return True

    # Look-ups and listings

    async def get_organization(self, organization_id: str) -> Organization | None:
        """The organisation with this id, or none."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            return await organization_by_id(session, organization_id)

    async def get_organization_by_slug(self, slug: str) -> Organization | None:
        """The organisation whose stored slug is exactly ``slug``, or none."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            row = (
                await session.execute(
                    select(OrganizationModel).where(OrganizationModel.slug == slug)
                )
            ).scalar_one_or_none()
            return None if row is None else self._model_to_organization(row)

    async def list_organizations(self, offset: int = 0, limit: int = 100) -> list[Organization]:
        """One page of all organisations, newest first (ties by id)."""
        check_page(offset, limit)
        await self._ensure_tables()
        statement = (
            select(OrganizationModel)
            .order_by(OrganizationModel.created_at.desc(), OrganizationModel.id.desc())
            .offset(offset)
            .limit(limit)
        )
        async with self._session_factory() as session:
            rows = (await session.execute(statement)).scalars().all()
            return [self._model_to_organization(row) for row in rows]

    async def get_organization_members(
        self, organization_id: str, offset: int = 0, limit: int = 100
    ) -> list[User]:
        """One page of the organisation's users, each once: those at home there first, then
        members from other organisations, each group oldest first."""
        check_page(offset, limit)
        if not names_a_key(organization_id):
            return []  # names no organisation, nor an order of its members
        await self._ensure_tables()
        statement = (
            select(UserModel)
            .where(of_organization(organization_id))
            .order_by(
                UserModel.organization_id != organization_id, UserModel.created_at, UserModel.id
            )
            .offset(offset)
            .limit(limit)
        )
        async with self._session_factory() as session:
            rows = (await session.execute(statement)).scalars().all()
            return [map_user_model_to_user(row) for row in rows]

    # Membership changes

    async def add_user_to_organization(
        self, user_id: str, organization_id: str, role: str | None = None
    ) -> bool:
        """Make the user a member (with ``role``); for a member, replace the role when one is
        given, else answer false."""
        await self._ensure_tables()
        _checked_role(role)
        async with self._session_factory() as session:
            if await organization_by_id(session, organization_id) is None:
                raise _not_found(organization_id)
            found = await session.execute(select(UserModel.id).where(key_is(UserModel.id, user_id)))
            if found.first() is None:
                raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id)
            # One statement decides between joining and being a member already, so two
            # concurrent additions of one member cannot collide.
            joining = (
                insert(UserOrganizationModel)
                .values(
                    user_id=user_id,
                    organization_id=organization_id,
                    role=role,
                    joined_at=_utcnow_naive(),
                )
                .on_conflict_do_nothing(
                    index_elements=[
                        UserOrganizationModel.user_id,
                        UserOrganizationModel.organization_id,
                    ]
                )
                .returning(UserOrganizationModel.user_id)
            )
            try:
                inserted = (await session.execute(joining)).first()
            except IntegrityError as error:
                _raise_for_member(error, user_id, organization_id)
            if inserted is None:
                if not role:
                    return False
                await session.execute(
                    update(UserOrganizationModel)
                    .where(
                        UserOrganizationModel.user_id == user_id,
                        UserOrganizationModel.organization_id == organization_id,
                    )
                    .values(role=role)
                )
                await commit_settled(session)
                return True
            await commit_settled(session)
            suffix = " with role " + shown_text(role) if role else ""
            logger.info(
                "Added user %s to organization %s%s",
                shown_text(user_id),
                shown_text(organization_id),
                suffix,
            )
            return True

    async def remove_user_from_organization(self, user_id: str, organization_id: str) -> bool:
        """End the membership; false when there was none."""
        await self._ensure_tables()
        async with self._session_factory() as session:
            result = await session.execute(
                delete(UserOrganizationModel).where(
                    key_is(UserOrganizationModel.user_id, user_id),
                    key_is(UserOrganizationModel.organization_id, organization_id),
                )
            )
            await commit_settled(session)
            if result.rowcount <= 0:  # type: ignore[attr-defined]
                return False
            logger.info(
                "Removed user %s from organization %s",
                shown_text(user_id),
                shown_text(organization_id),
            )
            return True

    async def set_user_organization_role(
        self, user_id: str, organization_id: str, role: str
    ) -> bool:
        """Set a member's role; a user who is not a member is added with it."""
        await self._ensure_tables()
        _checked_role(role)
        async with self._session_factory() as session:
            membership = (
                await session.execute(
                    select(UserOrganizationModel).where(
                        key_is(UserOrganizationModel.user_id, user_id),
                        key_is(UserOrganizationModel.organization_id, organization_id),
                    )
                )
            ).scalar_one_or_none()
            if membership is not None:
                membership.role = role
                await commit_settled(session)
                logger.info(
                    "Updated role for user %s in org %s to %s",
                    shown_text(user_id),
                    shown_text(organization_id),
                    shown_text(str(role)),
                )
                return True
        return await self.add_user_to_organization(user_id, organization_id, role)


PostgreSQLOrganizationMixin = NativeOrganizationMixin
