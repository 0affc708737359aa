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

from kavex.core.email_linking import is_vouched
from kavex.core.exceptions import ProviderError
from kavex.core.subject_ids import subject_fault
from kavex.core.types.auth import AuthToken, ExternalIdentity
from kavex.core.types.permission import Permission
from kavex.core.types.role import Role
from kavex.core.types.user import User
from kavex.core.unavailability import read_from_answer

__all__ = [
    "FALLBACK_ORGANIZATION_ID",
    "PROVIDER_TYPE",
    "MalformedClaimError",
    "attribute_organization",
    "claimed_organization",
    "claimed_subject",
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


class MalformedClaimError(ProviderError):
    """An organisation claim of a token, or attribute of a user, in no form Kavex reads: the
    token or user is refused, never counted in a default organisation."""


@read_from_answer
def claimed_subject(claims: JSONObject) -> str | None:
    """The user a token's claims name: its "sub"; none when it names none. A "sub" of another
    type, or a text that is no user id (``subject_fault``), is a ``ProviderError`` (the
    malformed answer of its request)."""
    subject = claims.get("sub")
    if subject is None:
        return None
    if not isinstance(subject, str):
        raise ProviderError(
            f'Keycloak returned a "sub" that is no text ({type(subject).__name__})'
        ) from None
    fault = subject_fault(subject)
    if fault is not None:
        raise ProviderError(f'Keycloak returned a "sub" that {fault}') from None
    return subject


def _subject(claims: JSONObject) -> str:
    subject = claimed_subject(claims)
    if subject is None:
        raise ProviderError('Keycloak returned claims that name no subject ("sub")') from None
    return subject


def claimed_organization(value: Any) -> str | None:
    """The organisation an "organization_id" claim names: a string, or a list of exactly one
    non-empty string (a multivalued mapper's form); none for an absent or empty claim. Any
    other value (several values, an empty list, a number) raises ``MalformedClaimError``."""
    if isinstance(value, list):
        if len(value) == 1 and isinstance(value[0], str) and value[0]:
            return value[0]
        raise MalformedClaimError(
            f'the "organization_id" claim is a list of {len(value)} values, not one text: make '
            "the realm's organisation token mapper single-valued (Multivalued off)"
        ) from None
    if value is None or value == "":
        return None
    if isinstance(value, str):
        return value
    raise MalformedClaimError(
        f'the "organization_id" claim is a {type(value).__name__}, not text: make the realm\'s '
        "organisation token mapper a single-valued String claim"
    ) from None


def attribute_organization(attributes: Any) -> str | None:
    """The first value of a user's "organization_id" attribute, or none when it has none. An
    attribute in no form the Admin REST API gives (not a list of text) raises
    ``MalformedClaimError``."""
    if attributes is None:
        return None
    if not isinstance(attributes, Mapping):
        raise MalformedClaimError("the user's attributes are not an object") from None
    values = attributes.get("organization_id")
    if values is None or values == []:
        return None
    if not isinstance(values, list) or not isinstance(values[0], str):
        raise MalformedClaimError('the "organization_id" attribute is not a list of text') from None
    return values[0] or None


def _attribute_organization(attributes: Any) -> str:
    return attribute_organization(attributes) or FALLBACK_ORGANIZATION_ID


def _record_id(record: JSONObject) -> str:
    """The "id" of an Admin REST user representation: Keycloak gives every user one."""
    user_id = record.get("id")
    if not isinstance(user_id, str) or not user_id:
        raise ProviderError('Keycloak returned a user without its "id" text') from None
    fault = subject_fault(user_id)
    if fault is not None:
        raise ProviderError(f'Keycloak returned a user whose "id" {fault}') from None
    return user_id


def _provider_metadata(provider_id: str) -> dict[str, Any]:
    return {"provider_type": PROVIDER_TYPE, "provider_id": provider_id}


def _user_from_claims(
    data: JSONObject, roles: list[str], organization_id: str, metadata: dict[str, Any]
) -> User:
    """A user from the claims that introspection and user information share."""
    return _built(
        User,
        id=_subject(data),
        email=data.get("email"),
        username=data.get("preferred_username"),
        display_name=data.get("name") or data.get("preferred_username") or data.get("email"),
        first_name=data.get("given_name"),
        last_name=data.get("family_name"),
        avatar_url=data.get("picture"),
        is_active=True,
        is_verified=is_vouched(data.get("email_verified"), data.get("email")),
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
        claimed_organization(introspection_data.get("organization_id"))
        or organization_id
        or FALLBACK_ORGANIZATION_ID,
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
        claimed_organization(userinfo_data.get("organization_id")) or FALLBACK_ORGANIZATION_ID,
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
        id=_record_id(admin_user_data),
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
        is_verified=is_vouched(admin_user_data.get("emailVerified"), admin_user_data.get("email")),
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
        external_id=claimed_subject(user_data) or _record_id(user_data),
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
