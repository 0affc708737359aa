"""Translation between each provider family's role names and the standard roles."""

from __future__ import annotations

from dataclasses import dataclass
from enum import Enum

from kavex.core.roles.standard import StandardRole

STACKAUTH_ADMIN_ROLE = "$admin"
STACKAUTH_MEMBER_ROLE = "$member"


class ProviderType(str, Enum):
    """Provider families whose role names the library knows."""

    STACKAUTH = "stackauth"
    KEYCLOAK = "keycloak"
    POSTGRESQL = "postgresql"
    NATIVE = "postgresql"  # alias of POSTGRESQL

    @classmethod
    def _missing_(cls, value: object) -> ProviderType | None:
        # "native" is accepted as a synonym when reading a member from a value.
        if value == "native":
            return cls.POSTGRESQL
        return None


@dataclass(frozen=True)
class StackAuthRoleMapping:
    """Stack Auth role names that stand for the organisation roles."""

    admin_roles: tuple[str, ...] = (STACKAUTH_ADMIN_ROLE, "admin")
    member_roles: tuple[str, ...] = (STACKAUTH_MEMBER_ROLE, "member")


@dataclass(frozen=True)
class KeycloakRoleMapping:
    """Keycloak role names that stand for the organisation roles."""

    admin_roles: tuple[str, ...] = ("admin",)
    member_roles: tuple[str, ...] = ("member", "viewer")


STACKAUTH_MAPPING = StackAuthRoleMapping()
KEYCLOAK_MAPPING = KeycloakRoleMapping()

STACKAUTH_TO_STANDARD: dict[str, StandardRole] = {
    STACKAUTH_ADMIN_ROLE: StandardRole.ORG_ADMIN,
    "admin": StandardRole.ORG_ADMIN,
    STACKAUTH_MEMBER_ROLE: StandardRole.ORG_MEMBER,
    "member": StandardRole.ORG_MEMBER,
}

KEYCLOAK_TO_STANDARD: dict[str, StandardRole] = {
    "admin": StandardRole.ORG_ADMIN,
    "member": StandardRole.ORG_MEMBER,
    "viewer": StandardRole.ORG_MEMBER,
}

# The native store keeps the standard roles under their own value texts.
POSTGRESQL_TO_STANDARD: dict[str, StandardRole] = {
    "org_admin": StandardRole.ORG_ADMIN,
    "org_member": StandardRole.ORG_MEMBER,
    "platform_admin": StandardRole.PLATFORM_ADMIN,
}

STANDARD_TO_STACKAUTH: dict[StandardRole, str] = {
    StandardRole.ORG_ADMIN: STACKAUTH_ADMIN_ROLE,
    StandardRole.ORG_MEMBER: STACKAUTH_MEMBER_ROLE,
}

STANDARD_TO_KEYCLOAK: dict[StandardRole, str] = {
    StandardRole.ORG_ADMIN: "admin",
    StandardRole.ORG_MEMBER: "member",
}

STANDARD_TO_POSTGRESQL: dict[StandardRole, str] = {
    StandardRole.ORG_ADMIN: "org_admin",
    StandardRole.ORG_MEMBER: "org_member",
    StandardRole.PLATFORM_ADMIN: "platform_admin",
}

PROVIDER_MAPPINGS: dict[ProviderType, dict[str, StandardRole]] = {
    ProviderType.STACKAUTH: STACKAUTH_TO_STANDARD,
    ProviderType.KEYCLOAK: KEYCLOAK_TO_STANDARD,
    ProviderType.POSTGRESQL: POSTGRESQL_TO_STANDARD,
}


def _provider_table(provider_type: ProviderType | str | None) -> dict[str, StandardRole] | None:
    """The role table of ``provider_type`` (any letter case), or None when it names no provider."""
    if isinstance(provider_type, str):
        try:
            provider_type = ProviderType(provider_type.lower())
        except ValueError:
            return None
    return PROVIDER_MAPPINGS.get(provider_type)  # type: ignore[arg-type]


def get_standard_role_from_provider(
    provider_role: str, provider_type: ProviderType | str | None
) -> StandardRole | None:
    """The standard role that ``provider_role`` (matched exactly) stands for, or None."""
    table = _provider_table(provider_type)
    if table is None:
        return None
    return table.get(provider_role)


def get_provider_roles(
    standard_role: StandardRole, provider_type: ProviderType | str | None
) -> list[str]:
    """Every role name of ``provider_type`` that maps to ``standard_role``, in table order."""
    table = _provider_table(provider_type)
    if table is None:
        return []
    return [name for name, role in table.items() if role == standard_role]
