"""Provider role tables and the roles package surface."""

import dataclasses

import pytest

import kavex.core.roles as roles_package
from kavex.core.roles import mappings
from kavex.core.roles.mappings import (
    KEYCLOAK_MAPPING,
    KEYCLOAK_TO_STANDARD,
    POSTGRESQL_TO_STANDARD,
    PROVIDER_MAPPINGS,
    STACKAUTH_MAPPING,
    STANDARD_TO_KEYCLOAK,
    STANDARD_TO_POSTGRESQL,
    STANDARD_TO_STACKAUTH,
    KeycloakRoleMapping,
    ProviderType,
    StackAuthRoleMapping,
    get_provider_roles,
    get_standard_role_from_provider,
)
from kavex.core.roles.standard import StandardRole

PA, OA, OM = StandardRole.PLATFORM_ADMIN, StandardRole.ORG_ADMIN, StandardRole.ORG_MEMBER


def test_provider_type_members_and_native_alias() -> None:
    assert list(ProviderType) == [
        ProviderType.STACKAUTH,
        ProviderType.KEYCLOAK,
        ProviderType.POSTGRESQL,
    ]
    assert ProviderType.NATIVE is ProviderType.POSTGRESQL
    assert (ProviderType.NATIVE.name, ProviderType.NATIVE.value) == ("POSTGRESQL", "postgresql")
    assert ProviderType("native") is ProviderType.POSTGRESQL


@pytest.mark.parametrize("text", ["NATIVE", "Native", "Keycloak", "POSTGRESQL", "ldap", ""])
def test_provider_type_rejects_other_texts(text: str) -> None:
    with pytest.raises(ValueError):
        ProviderType(text)


@pytest.mark.parametrize(
    ("role", "provider_type", "expected"),
    [
        ("$admin", ProviderType.STACKAUTH, OA),
        ("admin", "stackauth", OA),
        ("$member", "stackauth", OM),
        ("member", ProviderType.STACKAUTH, OM),
        ("viewer", ProviderType.KEYCLOAK, OM),
        ("member", "keycloak", OM),
        ("admin", "KEYCLOAK", OA),
        ("platform_admin", "native", PA),
        ("platform_admin", "NATIVE", PA),
        ("platform_admin", ProviderType.NATIVE, PA),
        ("org_admin", "postgresql", OA),
        ("org_member", "PostgreSQL", OM),
        # role names are matched exactly
        ("Admin", "keycloak", None),
        ("$ADMIN", "stackauth", None),
        (" admin", "keycloak", None),
        # no crossing between provider tables
        ("$admin", "keycloak", None),
        ("viewer", "stackauth", None),
        ("org_admin", "stackauth", None),
        ("platform_admin", "keycloak", None),
        ("$team_read", "stackauth", None),
        # unrecognised provider types
        ("admin", "ldap", None),
        ("admin", "", None),
        ("admin", " keycloak ", None),
        ("admin", None, None),
    ],
)
def test_get_standard_role_from_provider(role, provider_type, expected) -> None:
    assert get_standard_role_from_provider(role, provider_type) == expected


@pytest.mark.parametrize(
    ("standard_role", "stackauth", "keycloak", "native"),
    [
        (OA, ["$admin", "admin"], ["admin"], ["org_admin"]),
        (OM, ["$member", "member"], ["member", "viewer"], ["org_member"]),
        (PA, [], [], ["platform_admin"]),
        ("org_member", ["$member", "member"], ["member", "viewer"], ["org_member"]),
    ],
)
def test_get_provider_roles(standard_role, stackauth, keycloak, native) -> None:
    assert get_provider_roles(standard_role, ProviderType.STACKAUTH) == stackauth
    assert get_provider_roles(standard_role, "Keycloak") == keycloak
    assert get_provider_roles(standard_role, "postgresql") == native
    assert get_provider_roles(standard_role, "native") == native


@pytest.mark.parametrize("provider_type", ["ldap", "", " keycloak", None])
def test_get_provider_roles_unknown_provider_is_empty(provider_type) -> None:
    assert get_provider_roles(OA, provider_type) == []


def test_returned_list_is_fresh() -> None:
    names = get_provider_roles(OM, "keycloak")
    names.append("intruder")
    assert get_provider_roles(OM, "keycloak") == ["member", "viewer"]
    assert "intruder" not in KEYCLOAK_TO_STANDARD


def test_tables_and_provider_mappings() -> None:
    assert list(mappings.STACKAUTH_TO_STANDARD.items()) == [
        ("$admin", OA),
        ("admin", OA),
        ("$member", OM),
        ("member", OM),
    ]
    assert list(POSTGRESQL_TO_STANDARD) == ["org_admin", "org_member", "platform_admin"]
    assert list(PROVIDER_MAPPINGS) == list(ProviderType)
    assert PROVIDER_MAPPINGS[ProviderType.KEYCLOAK] is KEYCLOAK_TO_STANDARD
    assert PROVIDER_MAPPINGS[ProviderType.NATIVE] is POSTGRESQL_TO_STANDARD
    assert PA not in STANDARD_TO_STACKAUTH and PA not in STANDARD_TO_KEYCLOAK
    assert STANDARD_TO_STACKAUTH == {OA: "$admin", OM: "$member"}
    assert STANDARD_TO_POSTGRESQL[PA] == "platform_admin"


def test_mapping_records_are_frozen_with_defaults() -> None:
    assert STACKAUTH_MAPPING == StackAuthRoleMapping()
    assert STACKAUTH_MAPPING.admin_roles == ("$admin", "admin")
    assert KEYCLOAK_MAPPING.member_roles == ("member", "viewer")
    assert KeycloakRoleMapping(("boss",)).member_roles == ("member", "viewer")
    assert hash(KeycloakRoleMapping()) == hash(KEYCLOAK_MAPPING)
    with pytest.raises(dataclasses.FrozenInstanceError):
        STACKAUTH_MAPPING.admin_roles = ()  # type: ignore[misc]


def test_package_exports() -> None:
    assert roles_package.__all__ == [
        "StandardRole",
        "ROLE_HIERARCHY",
        "get_implied_roles",
        "role_implies",
        "ProviderType",
        "StackAuthRoleMapping",
        "STACKAUTH_TO_STANDARD",
        "STANDARD_TO_STACKAUTH",
        "KeycloakRoleMapping",
        "KEYCLOAK_TO_STANDARD",
        "STANDARD_TO_KEYCLOAK",
        "PROVIDER_MAPPINGS",
        "get_standard_role_from_provider",
        "get_provider_roles",
    ]
    assert roles_package.ProviderType is ProviderType
    assert roles_package.StandardRole is StandardRole
    for hidden in ("POSTGRESQL_TO_STANDARD", "STACKAUTH_MAPPING", "STACKAUTH_ADMIN_ROLE"):
        assert not hasattr(roles_package, hidden)
        assert hasattr(mappings, hidden)
