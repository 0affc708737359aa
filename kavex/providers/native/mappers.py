"""Conversions between native rows and the core records.

The tables hold naive UTC times and JSON objects as text; the records hold zone-aware UTC
times and mappings. These functions are the one place where the two meet.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Mapping, Sequence
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any

from kavex.core.caller_text import shown_text
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import UserCreateInput, UserUpdateInput
from kavex.core.types.organization import Organization
from kavex.core.types.user import User

if TYPE_CHECKING:
    from kavex.providers.native.models import (
        ExternalIdentityModel,
        OrganizationModel,
        UserModel,
    )

logger = logging.getLogger(__name__)

PROVIDER_TYPE = "postgresql"

_USER_FIELDS = (
    "email",
    "display_name",
    "username",
    "first_name",
    "last_name",
    "avatar_url",
    "is_active",
    "is_verified",
    "organization_id",
)
_ORG_FIELDS = ("name", "slug", "description", "is_active", "owner_id")


def from_db_timestamp(value: datetime | None) -> datetime | None:
    """A stored (naive UTC) time as a zone-aware UTC time."""
    if value is None:
        return None
    if value.tzinfo is None:
        return value.replace(tzinfo=timezone.utc)
    return value.astimezone(timezone.utc)


def to_db_timestamp(value: datetime | None) -> datetime | None:
    """A time as the tables store it: UTC without a zone. Naive values are taken as UTC."""
    if value is None or value.tzinfo is None:
        return value
    return value.astimezone(timezone.utc).replace(tzinfo=None)


def _load_object(
    text: str | None, column: str, owner: str, owner_id: str, *, warn_invalid: bool
) -> dict[str, Any]:
    """Decode a JSON-object column; anything but an object reads as an empty mapping."""
    if not text:
        return {}
    message = f"Corrupted {column} for {owner} %s, falling back to empty dict"
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):  # not JSON, or nested too deep for the parser
        if warn_invalid:
            logger.warning(message, shown_text(owner_id))
        return {}
    if not isinstance(value, dict):
        # Valid JSON of the wrong shape: keep the row loadable rather than fail on it.
        logger.warning(message, shown_text(owner_id))
        return {}
    return value


def _dump_if_set(value: Mapping[str, Any] | None) -> str | None:
    return json.dumps(value) if value else None


# The user columns a record is made of.
_USER_COLUMNS = ("id", *_USER_FIELDS, "metadata_json", "created_at", "updated_at", "last_login_at")


def map_user_model_to_user(
    user_model: UserModel, include_external_identity: ExternalIdentityModel | None = None
) -> User:
    """The ``User`` record of a ``users`` row, with ``include_external_identity``'s identity where
    given."""
    columns = {name: getattr(user_model, name) for name in _USER_COLUMNS}
    return map_user_row_to_user(columns, include_external_identity=include_external_identity)


def map_user_row_to_user(
    row: Mapping[str, Any],
    roles: Sequence[str] = (),
    include_external_identity: ExternalIdentityModel | None = None,
) -> User:
    """The record of a user row read by column name (a mapping or a driver record), with its
    role names: built once."""
    metadata = _load_object(
        row["metadata_json"], "metadata_json", "user", row["id"], warn_invalid=False
    )
    if include_external_identity is not None:
        metadata["external_id"] = include_external_identity.external_id
        metadata["external_provider_type"] = include_external_identity.provider_type
        metadata["external_provider_id"] = include_external_identity.provider_id
    metadata["provider_type"] = PROVIDER_TYPE
    return User(
        id=row["id"],
        email=row["email"],
        display_name=row["display_name"],
        username=row["username"],
        first_name=row["first_name"],
        last_name=row["last_name"],
        avatar_url=row["avatar_url"],
        is_active=row["is_active"],
        is_verified=row["is_verified"],
        organization_id=row["organization_id"],
        roles=list(roles),
        permissions=[],
        metadata=metadata,
        created_at=from_db_timestamp(row["created_at"]),
        updated_at=from_db_timestamp(row["updated_at"]),
        last_login_at=from_db_timestamp(row["last_login_at"]),
    )


def map_external_identity_model_to_external_identity(
    model: ExternalIdentityModel,
) -> ExternalIdentity:
    """The ``ExternalIdentity`` record of an ``external_identities`` row."""
    attributes = _load_object(
        model.attributes_json,
        "attributes_json",
        "external identity",
        model.id,
        warn_invalid=False,
    )
    authenticated_at = model.last_used_at if model.last_used_at is not None else model.linked_at
    return ExternalIdentity(
        provider_type=model.provider_type,
        provider_id=model.provider_id,
        external_id=model.external_id,
        email=model.email,
        username=model.username,
        display_name=model.display_name,
        attributes=attributes,
        authenticated_at=from_db_timestamp(authenticated_at),
    )


def map_user_data_to_model_dict(
    user_data: UserCreateInput | UserUpdateInput | Mapping[str, Any],
) -> dict[str, Any]:
    """The ``users`` columns of a user's create or update input."""
    data = (
        user_data.to_dict()
        if isinstance(user_data, (UserCreateInput, UserUpdateInput))
        else user_data
    )
    columns = {field: data[field] for field in _USER_FIELDS if field in data}
    metadata_json = _dump_if_set(data.get("metadata"))
    if metadata_json is not None:
        columns["metadata_json"] = metadata_json
    return columns


def map_external_identity_to_model_dict(
    external_identity: ExternalIdentity, user_id: str, organization_id: str | None = None
) -> dict[str, Any]:
    """The columns of a link of ``external_identity`` to the user ``user_id``, whose
    organisation (``organization_id``) the link is stored under."""
    organization = {} if organization_id is None else {"organization_id": organization_id}
    return {
        "user_id": user_id,
        **organization,
        "provider_type": external_identity.provider_type,
        "provider_id": external_identity.provider_id,
        "external_id": external_identity.external_id,
        "email": external_identity.email,
        "username": external_identity.username,
        "display_name": external_identity.display_name,
        "attributes_json": _dump_if_set(external_identity.attributes),
    }


def map_organization_model_to_organization(model: OrganizationModel) -> Organization:
    settings = _load_object(
        model.settings_json, "settings_json", "organization", model.id, warn_invalid=True
    )
    metadata = _load_object(
        model.metadata_json, "metadata_json", "organization", model.id, warn_invalid=True
    )
    return Organization(
        id=model.id,
        name=model.name,
        slug=model.slug,
        description=model.description,
        is_active=model.is_active,
        owner_id=model.owner_id,
        settings=settings,
        metadata=metadata,
        created_at=from_db_timestamp(model.created_at),
        updated_at=from_db_timestamp(model.updated_at),
    )


def map_org_data_to_model_dict(org_data: Mapping[str, Any]) -> dict[str, Any]:
    columns = {field: org_data[field] for field in _ORG_FIELDS if field in org_data}
    for key, column in (("settings", "settings_json"), ("metadata", "metadata_json")):
        encoded = _dump_if_set(org_data.get(key))
        if encoded is not None:
            columns[column] = encoded
    return columns
