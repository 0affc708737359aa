"""Stack Auth users, teams and permissions as the shared identity records.

Every top-level key is read under its snake_case name first and its camelCase name second, since
the service has answered in both forms. A record that cannot be read (not an object, a field of
the wrong type, a timestamp that is no number of milliseconds within range) raises
``ProviderError`` naming the field, never a host exception; read from an object of an answer
the client got, it is that answer's malformed answer (``ProviderUnavailableError``) instead.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from datetime import datetime, timedelta, timezone
from typing import Any, TypeVar

from pydantic import BaseModel
from pydantic import ValidationError as PydanticValidationError

from kavex.core.email_linking import is_vouched
from kavex.core.exceptions import ProviderError
from kavex.core.subject_ids import subject_fault
from kavex.core.types import AuthToken, ExternalIdentity, Organization, Permission, Role, User
from kavex.core.unavailability import read_from_answer

__all__ = [
    "PROVIDER_TYPE",
    "create_auth_token_from_stack_auth",
    "map_stack_auth_permission_to_permission",
    "map_stack_auth_permission_to_role",
    "map_stack_auth_team_to_organization",
    "map_stack_auth_user_to_external_identity",
    "map_stack_auth_user_to_user",
    "permission_ids_in_team",
    "stack_auth_user_id",
]

PROVIDER_TYPE = "stackauth"

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)

RecordT = TypeVar("RecordT", bound=BaseModel)


def _malformed(record: str, problem: str) -> ProviderError:
    return ProviderError(
        f"Stack Auth returned a {record} that cannot be read: {problem}. "
        "Check that base_url points at a Stack Auth API of a supported version."
    )


def _get_field(
    data: Mapping[str, Any], snake_case: str, camel_case: str, default: Any = None
) -> Any:
    """The snake_case entry when present, else the camelCase entry when present, else ``default``."""
    return data.get(snake_case, data.get(camel_case, default))


def _record(data: Any, record: str) -> Mapping[str, Any]:
    if not isinstance(data, Mapping):
        raise _malformed(record, "it is not a JSON object")
    return data


def _optional_text(value: Any, record: str, field: str) -> str | None:
    if value is not None and not isinstance(value, str):
        raise _malformed(record, f'"{field}" is not text')
    return value


def _words(display_name: str | None) -> list[str]:
    return display_name.split() if display_name else []


def _extract_first_name(display_name: str | None) -> str | None:
    words = _words(display_name)
    return words[0] if words else None


def _extract_last_name(display_name: str | None) -> str | None:
    words = _words(display_name)
    return " ".join(words[1:]) if len(words) >= 2 else None


def _extract_roles_from_permissions(permissions: list[str]) -> list[str]:
    """One role name per permission id, in order, duplicates kept."""
    # The hosted service names the built-in team roles without the "$" of a self-hosted one.
    cloud_permission_map = {
        "team_admin": "admin",
        "team_member": "member",
        "admin": "admin",
        "member": "member",
    }
    roles = []
    for permission_id in permissions:
        if permission_id.startswith("$"):
            roles.append(permission_id.lstrip("$"))
        else:
            roles.append(cloud_permission_map.get(permission_id.lower(), permission_id))
    return roles


def _timestamp(value: Any, record: str, field: str) -> datetime | None:
    """Milliseconds since the Unix epoch as an aware UTC date-time; none for zero or absent."""
    if isinstance(value, bool) or not isinstance(value, int | float | None):
        raise _malformed(record, f'"{field}" is not a number of milliseconds')
    if not value:
        return None
    if isinstance(value, float) and not math.isfinite(value):
        raise _malformed(record, f'"{field}" is not a finite number')
    try:
        return _EPOCH + timedelta(milliseconds=value)
    except OverflowError as exc:
        raise _malformed(record, f'"{field}" lies beyond the dates this library can hold') from exc


def _selected_team(data: Mapping[str, Any]) -> Mapping[str, Any]:
    team = _get_field(data, "selected_team", "selectedTeam") or {}
    if not isinstance(team, Mapping):
        raise _malformed("user record", '"selected_team" is not an object')
    return team


def _team_permission_ids(team: Mapping[str, Any]) -> list[str]:
    """The ids of the selected team's permissions, in order, leaving out empty ones."""
    permissions = team.get("permissions")
    if permissions is None:
        return []
    if not isinstance(permissions, list):
        raise _malformed("user record", 'the selected team\'s "permissions" is not a list')
    ids = []
    for permission in permissions:
        if not isinstance(permission, Mapping):
            raise _malformed("user record", "a team permission is not an object")
        permission_id = _optional_text(permission.get("id"), "user record", "permissions.id")
        if permission_id:
            ids.append(permission_id)
    return ids


def permission_ids_in_team(
    items: Sequence[Mapping[str, Any]], team_id: str, user_id: str | None = None
) -> list[str]:
    """The ids of the team permissions in ``items`` held in ``team_id`` (by ``user_id`` when
    given), in order; an item of another team or member, or without an id, is left out."""
    return [
        item["id"]
        for item in items
        if item.get("team_id") == team_id
        and (user_id is None or item.get("user_id") == user_id)
        and isinstance(item.get("id"), str)
        and item["id"]
    ]


def _build(model: type[RecordT], record: str, **fields: Any) -> RecordT:
    try:
        return model(**fields)
    except PydanticValidationError as exc:
        # Field names and the rule broken only: the input itself stays out of the message.
        problems = "; ".join(
            f"{'.'.join(str(part) for part in error['loc'])}: {error['msg']}"
            for error in exc.errors(include_input=False, include_url=False)
        )
        raise _malformed(record, problems) from exc


def _display_name(permission_id: str) -> str:
    return permission_id.lstrip("$").replace("_", " ").title()


@read_from_answer
def stack_auth_user_id(data: Mapping[str, Any]) -> str:
    """The id of a Stack Auth user record: the service gives every user one, so a record
    without it (or with an empty one) cannot be read, and never names a user of id ""."""
    user_id = _record(data, "user record").get("id")
    if not isinstance(user_id, str) or not user_id:
        raise _malformed("user record", '"id" is no non-empty text')
    fault = subject_fault(user_id)
    if fault is not None:
        raise _malformed("user record", f'"id" {fault}')
    return user_id


def _user_names(data: Mapping[str, Any]) -> dict[str, str | None]:
    email = _optional_text(
        _get_field(data, "primary_email", "primaryEmail"), "user record", "primary_email"
    )
    display_name = _optional_text(
        _get_field(data, "display_name", "displayName"), "user record", "display_name"
    )
    return {
        "email": email,
        "display_name": display_name,
        "username": email,
        "first_name": _extract_first_name(display_name),
        "last_name": _extract_last_name(display_name),
    }


@read_from_answer
def map_stack_auth_user_to_user(data: Mapping[str, Any], provider_id: str = "default") -> User:
    """The ``User`` of a Stack Auth user record, with the roles of its selected team."""
    data = _record(data, "user record")
    team = _selected_team(data)
    permissions = _team_permission_ids(team)
    selected_team_id = _get_field(data, "selected_team_id", "selectedTeamId")
    names = _user_names(data)
    verified = _get_field(data, "primary_email_verified", "primaryEmailVerified")
    return _build(
        User,
        "user record",
        id=stack_auth_user_id(data),
        **names,
        avatar_url=_get_field(data, "profile_image_url", "profileImageUrl"),
        is_active=True,
        is_verified=is_vouched(verified, names["email"]),
        # A user in no team belongs to no organisation.
        organization_id=selected_team_id or "",
        roles=_extract_roles_from_permissions(permissions),
        permissions=permissions,
        metadata={
            "provider_type": PROVIDER_TYPE,
            "provider_id": provider_id,
            "has_password": _get_field(data, "has_password", "hasPassword", False),
            "oauth_providers": _get_field(data, "oauth_providers", "oauthProviders", []),
            "selected_team": team,
            "has_team": bool(selected_team_id),
        },
        created_at=_timestamp(
            _get_field(data, "signed_up_at_millis", "signedUpAtMillis", 0),
            "user record",
            "signed_up_at_millis",
        ),
        updated_at=None,
        last_login_at=None,
    )


@read_from_answer
def map_stack_auth_user_to_external_identity(
    data: Mapping[str, Any], provider_id: str = "default"
) -> ExternalIdentity:
    """The ``ExternalIdentity`` of a Stack Auth user record; its groups are raw permission ids."""
    data = _record(data, "user record")
    permissions = _team_permission_ids(_selected_team(data))
    return _build(
        ExternalIdentity,
        "user record",
        provider_type=PROVIDER_TYPE,
        provider_id=provider_id,
        external_id=stack_auth_user_id(data),
        **_user_names(data),
        groups=permissions,
        attributes={
            "has_password": _get_field(data, "has_password", "hasPassword", False),
            "email_verified": _get_field(
                data, "primary_email_verified", "primaryEmailVerified", False
            ),
            "oauth_providers": _get_field(data, "oauth_providers", "oauthProviders", []),
            "selected_team_id": _get_field(data, "selected_team_id", "selectedTeamId"),
            "profile_image_url": _get_field(data, "profile_image_url", "profileImageUrl"),
        },
    )


@read_from_answer
def map_stack_auth_team_to_organization(data: Mapping[str, Any]) -> Organization:
    """The ``Organization`` of a Stack Auth team record; the team id serves as the slug."""
    data = _record(data, "team record")
    return _build(
        Organization,
        "team record",
        id=data.get("id", ""),
        name=_get_field(data, "display_name", "displayName", ""),
        slug=data.get("id"),
        description=None,
        is_active=True,
        owner_id=_get_field(data, "creator_user_id", "creatorUserId"),
        settings={},
        metadata={
            "provider_type": PROVIDER_TYPE,
            "profile_image_url": _get_field(data, "profile_image_url", "profileImageUrl"),
        },
        created_at=_timestamp(
            _get_field(data, "created_at_millis", "createdAtMillis", 0),
            "team record",
            "created_at_millis",
        ),
        updated_at=None,
    )


def map_stack_auth_permission_to_role(permission_id: str) -> Role:
    """The ``Role`` a team permission stands for; a "$" marks one defined by Stack Auth."""
    return _build(
        Role,
        "permission id",
        id=permission_id,
        name=permission_id.lstrip("$"),
        display_name=_display_name(permission_id),
        description=f"Stack Auth role: {permission_id}",
        permissions=[permission_id],
        is_system=permission_id.startswith("$"),
        organization_id=None,
        metadata={"provider_type": PROVIDER_TYPE},
        created_at=None,
        updated_at=None,
    )


def map_stack_auth_permission_to_permission(permission_id: str) -> Permission:
    """The ``Permission`` of a team permission id, split into resource and action at ":"."""
    resource, separator, action = permission_id.lstrip("$").partition(":")
    return _build(
        Permission,
        "permission id",
        id=permission_id,
        name=permission_id,
        display_name=_display_name(permission_id),
        description=f"Stack Auth permission: {permission_id}",
        resource=resource if separator else None,
        action=action if separator else None,
        is_system=permission_id.startswith("$"),
        metadata={"provider_type": PROVIDER_TYPE},
        created_at=None,
    )


def create_auth_token_from_stack_auth(
    access_token: str, refresh_token: str | None = None, expires_in: int | None = None
) -> AuthToken:
    """An ``AuthToken`` for a Stack Auth access token, expiring ``expires_in`` seconds from now."""
    expires_at = None
    if expires_in:
        try:
            expires_at = datetime.now(timezone.utc) + timedelta(seconds=expires_in)
        except (OverflowError, TypeError, ValueError) as exc:
            raise _malformed(
                "token lifetime", "expires_in is no number of seconds within range"
            ) from exc
    return _build(
        AuthToken,
        "token",
        access_token=access_token,
        token_type="Bearer",
        expires_at=expires_at,
        refresh_token=refresh_token,
        refresh_expires_at=None,
        scope=None,
        metadata={"provider_type": PROVIDER_TYPE},
    )
