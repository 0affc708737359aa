"""Keycloak answers turned into the library's users, identities, roles, permissions and tokens.

The mappers read only the keys they name and never change their inputs. A value of another
JSON type than Keycloak documents is read as absent where a container or a time is expected
(a "realm_access" that is no object, a role entry that is no string, a timestamp that is no
number), so one odd member cannot crash a whole listing; any other misfit raises
``ProviderError`` naming the fields, never a host exception, and for an object the client read
from an answer the malformed answer of its request (``ProviderUnavailableError``): Keycloak's
own records always fit, so one that does not is no answer about the user.
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime, timedelta, timezone
from typing import Any, TypeVar

from pydantic import BaseModel
from pydantic import ValidationError as PydanticValidationError

from kavex.core.exceptions import ProviderError
from kavex.core.types.auth import AuthToken, ExternalIdentity
from kavex.core.types.permission import Permission
from kavex.core.types.role import Role
from kavex.core.types.user import User
from kavex.core.unavailability import read_from_answer

__all__ = [
    "FALLBACK_ORGANIZATION_ID",
    "PROVIDER_TYPE",
    "create_auth_token_from_keycloak",
    "map_keycloak_admin_user_to_user",
    "map_keycloak_introspection_to_user",
    "map_keycloak_role_to_permission",
    "map_keycloak_role_to_role",
    "map_keycloak_user_to_external_identity",
    "map_keycloak_userinfo_to_user",
]

PROVIDER_TYPE = "keycloak"
# The organisation of a Keycloak user whose token or record names none.
FALLBACK_ORGANIZATION_ID = "default"
_DEFAULT_ROLE_PREFIX = "default-roles-"

JSONObject = Mapping[str, Any]
RecordT = TypeVar("RecordT", bound=BaseModel)


def _built(record: type[RecordT], **fields: Any) -> RecordT:
    """The record, or ``ProviderError`` naming the fields that do not fit; the answer's values
    are not quoted (a token bundle holds secrets)."""
    try:
        return record(**fields)
    except PydanticValidationError as error:
        names = ", ".join(sorted({".".join(map(str, item["loc"])) for item in error.errors()}))
        raise ProviderError(
            f"Keycloak returned a {record.__name__} that cannot be read: {names} do not fit"
        ) from None


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


def _role_names(value: Any) -> list[str]:
    if not isinstance(value, list):
        return []
    return [name for name in value if isinstance(name, str)]


def _realm_access_roles(data: JSONObject) -> list[str]:
    realm_access = data["realm_access"]
    if not isinstance(realm_access, Mapping):
        return []
    return _role_names(realm_access.get("roles"))


def _without_default_roles(names: list[str]) -> list[str]:
    """The names without the realm's default composite role, which grants nothing itself."""
    return [name for name in names if not name.startswith(_DEFAULT_ROLE_PREFIX)]


def _introspection_roles(data: JSONObject) -> list[str]:
    # The presence of a key decides its source, not its content.
    if "realm_access" in data:
        names = _realm_access_roles(data)
    elif "roles" in data:
        names = _role_names(data["roles"])
    else:
        names = []
    return _without_default_roles(names)


def _userinfo_roles(data: JSONObject, roles: list[str] | None) -> list[str]:
    if "roles" in data:
        names = _role_names(data["roles"])
    elif "realm_access" in data:
        names = _realm_access_roles(data)
    else:
        names = _role_names(roles or [])
    return _without_default_roles(names)


def _full_name(data: JSONObject) -> str:
    return f"{_text(data.get('firstName'))} {_text(data.get('lastName'))}".strip()


def _created_at(data: JSONObject) -> datetime | None:
    """The creation time in milliseconds since the epoch, as aware UTC."""
    millis = data.get("createdTimestamp")
    if not millis or isinstance(millis, bool) or not isinstance(millis, int | float):
        return None
    try:
        return datetime.fromtimestamp(millis / 1000, tz=timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None


def attribute_organization(attributes: Any) -> str | None:
    """The first value of a user's "organization_id" attribute, or none when it has none."""
    values = attributes.get("organization_id") if isinstance(attributes, Mapping) else None
    if isinstance(values, list) and values and isinstance(values[0], str) and values[0]:
        return values[0]
    return None


def _attribute_organization(attributes: Any) -> str:
    return attribute_organization(attributes) or FALLBACK_ORGANIZATION_ID


def _provider_metadata(provider_id: str) -> dict[str, Any]:
    return {"provider_type": PROVIDER_TYPE, "provider_id": provider_id}


def _user_from_claims(
    data: JSONObject, roles: list[str], organization_id: str, metadata: dict[str, Any]
) -> User:
    """A user from the claims that introspection and user information share."""
    return _built(
        User,
        id=data.get("sub", ""),
        email=data.get("email"),
        username=data.get("preferred_username"),
        display_name=data.get("name") or data.get("preferred_username") or data.get("email"),
        first_name=data.get("given_name"),
        last_name=data.get("family_name"),
        avatar_url=data.get("picture"),
        is_active=True,
        is_verified=data.get("email_verified", False),
        organization_id=organization_id,
        roles=roles,
        permissions=list(roles),
        metadata=metadata,
    )


@read_from_answer
def map_keycloak_introspection_to_user(
    introspection_data: JSONObject, provider_id: str, organization_id: str | None = None
) -> User:
    """The user of an active token's introspection answer."""
    metadata = _provider_metadata(provider_id)
    metadata["client_id"] = introspection_data.get("client_id")
    metadata["scope"] = introspection_data.get("scope")
    return _user_from_claims(
        introspection_data,
        _introspection_roles(introspection_data),
        introspection_data.get("organization_id") or organization_id or FALLBACK_ORGANIZATION_ID,
        metadata,
    )


@read_from_answer
def map_keycloak_userinfo_to_user(
    userinfo_data: JSONObject, provider_id: str, roles: list[str] | None = None
) -> User:
    """The user of a user information answer; ``roles`` counts when it carries none."""
    return _user_from_claims(
        userinfo_data,
        _userinfo_roles(userinfo_data, roles),
        userinfo_data.get("organization_id") or FALLBACK_ORGANIZATION_ID,
        _provider_metadata(provider_id),
    )


@read_from_answer
def map_keycloak_admin_user_to_user(
    admin_user_data: JSONObject, provider_id: str, roles: list[str] | None = None
) -> User:
    """The user of an Admin REST user representation, with its realm role names."""
    names = list(roles) if roles else []
    attributes = admin_user_data.get("attributes", {})
    metadata = _provider_metadata(provider_id)
    metadata["attributes"] = attributes
    return _built(
        User,
        id=admin_user_data.get("id", ""),
        email=admin_user_data.get("email"),
        username=admin_user_data.get("username"),
        display_name=(
            _full_name(admin_user_data)
            or admin_user_data.get("username")
            or admin_user_data.get("email")
        ),
        first_name=admin_user_data.get("firstName"),
        last_name=admin_user_data.get("lastName"),
        is_active=admin_user_data.get("enabled", True),
        is_verified=admin_user_data.get("emailVerified", False),
        organization_id=_attribute_organization(attributes),
        roles=names,
        permissions=list(names),
        metadata=metadata,
        created_at=_created_at(admin_user_data),
    )


@read_from_answer
def map_keycloak_user_to_external_identity(
    user_data: JSONObject, provider_id: str
) -> ExternalIdentity:
    """The external identity of a Keycloak user, from any endpoint's representation."""
    return _built(
        ExternalIdentity,
        provider_type=PROVIDER_TYPE,
        provider_id=provider_id,
        external_id=user_data.get("sub") or user_data.get("id", ""),
        email=user_data.get("email"),
        display_name=(
            user_data.get("name") or user_data.get("preferred_username") or _full_name(user_data)
        ),
        attributes={
            "username": user_data.get("preferred_username") or user_data.get("username"),
            "email_verified": user_data.get("email_verified") or user_data.get("emailVerified"),
        },
    )


@read_from_answer
def map_keycloak_role_to_role(role_data: JSONObject | str) -> Role:
    """A role from a realm role representation or a bare role name."""
    if isinstance(role_data, str):
        return _built(Role, id=role_data, name=role_data)
    if "id" in role_data:
        role_id = role_data["id"]
    else:
        role_id = role_data.get("name", "")
    return _built(
        Role, id=role_id, name=role_data.get("name", ""), description=role_data.get("description")
    )


def map_keycloak_role_to_permission(role_name: str) -> Permission:
    """A realm role name read as a permission name, not split at its colon."""
    return _built(Permission, id=role_name, name=role_name)


def create_auth_token_from_keycloak(
    access_token: str,
    refresh_token: str | None = None,
    expires_in: int = 3600,
    token_type: str = "Bearer",
) -> AuthToken:
    """A token bundle expiring ``expires_in`` seconds from now; zero means no expiry."""
    expires_at = None
    if expires_in:
        try:
            expires_at = datetime.now(timezone.utc) + timedelta(seconds=expires_in)
        except (OverflowError, TypeError, ValueError):
            raise ValueError(
                f"expires_in must be a number of seconds within the range of dates, "
                f"not {expires_in!r}"
            ) from None
    return _built(
        AuthToken,
        access_token=access_token,
        token_type=token_type,
        expires_at=expires_at,
        refresh_token=refresh_token,
    )
