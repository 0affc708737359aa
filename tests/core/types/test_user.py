"""The User record: plain checks and standard-role checks."""

from datetime import datetime

import pytest
from pydantic import ValidationError

from kavex.core.roles.standard import StandardRole
from kavex.core.types.user import User

PA, OA, OM = StandardRole.PLATFORM_ADMIN, StandardRole.ORG_ADMIN, StandardRole.ORG_MEMBER


def make_user(roles=(), permissions=(), **metadata) -> User:
    return User(
        id="u1",
        organization_id="o1",
        roles=list(roles),
        permissions=list(permissions),
        metadata=metadata,
    )


def test_defaults_and_fresh_containers() -> None:
    user, other = User(id="u1", organization_id=""), User(id="u2", organization_id="o")
    assert user.model_dump() == {
        "id": "u1", "email": None, "display_name": None, "username": None,
        "first_name": None, "last_name": None, "avatar_url": None, "is_active": True,
        "is_verified": False, "organization_id": "", "roles": [], "permissions": [],
        "metadata": {}, "created_at": None, "updated_at": None, "last_login_at": None,
    }  # fmt: skip
    user.roles.append("x")
    user.metadata["k"] = 1
    assert other.roles == [] and other.metadata == {}
    assert User.model_fields["organization_id"].description == "Primary organization ID (required)"


@pytest.mark.parametrize("missing", ["id", "organization_id"])
def test_required_fields(missing: str) -> None:
    fields = {"id": "u1", "organization_id": "o1"}
    del fields[missing]
    with pytest.raises(ValidationError, match=missing):
        User(**fields)


def test_naive_timestamp_stored_unchanged() -> None:
    naive = datetime(2024, 1, 1, 12, 0)
    assert User(id="u", organization_id="o", created_at=naive).created_at == naive


@pytest.mark.parametrize(
    ("held", "expected"),
    [(["calendar:*"], False), (["Calendar:read"], False), (["calendar:read "], False),
     (["calendar:read"], True), (["*"], False)],
)  # fmt: skip
def test_has_permission_is_exact(held, expected) -> None:
    assert make_user(permissions=held).has_permission("calendar:read") is expected


def test_any_and_all_permissions() -> None:
    user = make_user(permissions=["a", "b"])
    assert user.has_any_permission(["x", "b"]) and not user.has_any_permission(["x"])
    assert user.has_all_permissions(["a", "b"]) and not user.has_all_permissions(["a", "x"])
    assert not user.has_any_permission([]) and user.has_all_permissions([])


def test_has_role_is_exact_while_standard_role_translates() -> None:
    user = make_user(["$admin"])
    assert user.has_role("$admin") and not user.has_role("admin")
    assert user.has_standard_role(OA)
    assert make_user(["$admin"], provider_type="stackauth").has_standard_role(OA)


# (roles, metadata, roles met with the hierarchy, roles met without it)
@pytest.mark.parametrize(
    ("roles", "metadata", "with_hierarchy", "exact"),
    [
        ([], {}, set(), set()),
        (["$admin"], {"provider_type": "stackauth"}, {OA, OM}, {OA}),
        (["$admin", "$member"], {"provider_type": "stackauth"}, {OA, OM}, {OA, OM}),
        (["admin"], {"provider_type": "keycloak"}, {OA, OM}, {OA}),
        (["viewer"], {}, {OM}, {OM}),
        (["viewer"], {"provider_type": "keycloak"}, {OM}, {OM}),
        (["viewer"], {"provider_type": "stackauth"}, set(), set()),
        (["viewer"], {"provider_type": "postgresql"}, set(), set()),
        (["platform_admin"], {}, {PA, OA, OM}, {PA}),
        (["platform_admin"], {"provider_type": "keycloak"}, set(), set()),
        (["org_admin"], {"provider_type": "Native"}, {OA, OM}, {OA}),
        (["org_admin"], {"provider_type": "NATIVE"}, {OA, OM}, {OA}),
        (["org_admin"], {"provider_type": "ldap"}, {OA, OM}, {OA}),
        (["org_admin"], {"provider_type": ""}, {OA, OM}, {OA}),
        (["Admin", "ORG_ADMIN"], {}, set(), set()),
        # a provider type that is not text counts as absent: every table is searched
        (["$admin"], {"provider_type": 1}, {OA, OM}, {OA}),
        (["org_member"], {"provider_type": True}, {OM}, {OM}),
        (["viewer"], {"provider_type": ["keycloak"]}, {OM}, {OM}),
        (["viewer"], {"provider_type": 0}, {OM}, {OM}),
    ],
)
def test_standard_roles(roles, metadata, with_hierarchy, exact) -> None:
    user = make_user(roles, **metadata)
    for role in StandardRole:
        assert user.has_standard_role(role) is (role in with_hierarchy)
        assert user.has_standard_role(role, respect_hierarchy=False) is (role in exact)
        assert user.has_standard_role(role.value) is (role in with_hierarchy)  # type: ignore[arg-type]
    assert set(user.get_standard_roles()) == exact
    assert len(user.get_standard_roles()) == len(exact)


def test_get_standard_roles_adds_no_implied_roles_and_no_duplicates() -> None:
    assert make_user(["$admin"]).get_standard_roles() == [OA]
    assert make_user(["admin", "$admin", "member"]).get_standard_roles() == [OA, OM]


def test_platform_admin_flag() -> None:
    user = make_user(is_platform_admin=True)
    assert all(user.has_standard_role(role) for role in StandardRole)
    assert user.has_standard_role("no_such_role")  # type: ignore[arg-type]
    assert [r for r in StandardRole if user.has_standard_role(r, respect_hierarchy=False)] == [PA]
    assert user.get_standard_roles() == [PA]


def test_platform_admin_flag_ignores_roles_without_hierarchy() -> None:
    user = make_user(["org_admin"], is_platform_admin=True, provider_type="postgresql")
    assert not user.has_standard_role(OA, respect_hierarchy=False)
    assert user.get_standard_roles() == [PA, OA]


@pytest.mark.parametrize(
    "flag", ["false", "no", "true", "0", 1, [True], {"x": 1}, False, 0, None, ""]
)
def test_platform_admin_flag_needs_boolean_true(flag) -> None:
    user = make_user(is_platform_admin=flag)
    assert not any(user.has_standard_role(role) for role in StandardRole)
    assert user.get_standard_roles() == []


def test_role_checks_read_current_fields() -> None:
    user = make_user(provider_type="postgresql")
    assert not user.has_standard_role(OA)
    user.roles.append("org_admin")
    assert user.has_standard_role(OA)
