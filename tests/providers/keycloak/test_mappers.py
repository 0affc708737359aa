"""Keycloak answers mapped to users, identities, roles, permissions and token bundles."""

from __future__ import annotations

import copy
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ProviderError
from kavex.core.roles.standard import StandardRole
from kavex.providers.keycloak import (
    create_auth_token_from_keycloak,
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_role_to_permission,
    map_keycloak_role_to_role,
    map_keycloak_user_to_external_identity,
    map_keycloak_userinfo_to_user,
)
from kavex.providers.keycloak.mappers import PROVIDER_TYPE

REALM_ROLES = ["default-roles-acme", "admin", "Default-roles-x", "x-default-roles-y"]
KEPT = ["admin", "Default-roles-x", "x-default-roles-y"]


# -- introspection and user information -------------------------------------------------------


def test_introspection_maps_claims_and_drops_the_default_role() -> None:
    user = map_keycloak_introspection_to_user(
        {
            "sub": "u1",
            "email": "a@acme.test",
            "preferred_username": "alice",
            "given_name": "Alice",
            "family_name": "Archer",
            "picture": "https://img.test/a.png",
            "email_verified": True,
            "realm_access": {"roles": REALM_ROLES},
            "organization_id": "org-acme",
            "active": False,  # not read: only active answers reach the mapper
        },
        "kc-1",
    )
    assert (user.id, user.email, user.username) == ("u1", "a@acme.test", "alice")
    assert user.display_name == "alice"
    assert (user.first_name, user.last_name) == ("Alice", "Archer")
    assert user.avatar_url == "https://img.test/a.png"
    assert (user.is_active, user.is_verified) == (True, True)
    assert user.organization_id == "org-acme"
    assert user.roles == KEPT
    assert user.permissions == KEPT
    assert user.metadata == {
        "provider_type": "keycloak",
        "provider_id": "kc-1",
        "client_id": None,
        "scope": None,
    }
    # "provider_type" picks the Keycloak role table: its "admin" is the organisation admin.
    assert user.get_standard_roles() == [StandardRole.ORG_ADMIN]


@pytest.mark.parametrize(
    ("data", "roles"),
    [
        ({"realm_access": {"roles": ["a"]}, "roles": ["b"]}, ["a"]),
        ({"realm_access": {}, "roles": ["b"]}, []),
        ({"roles": ["b", "default-roles-r"]}, ["b"]),
        ({}, []),
        ({"realm_access": "not an object", "roles": ["b"]}, []),
        ({"realm_access": {"roles": ["a", 7, None, "b"]}}, ["a", "b"]),
    ],
)
def test_introspection_prefers_realm_access(data: dict[str, Any], roles: list[str]) -> None:
    assert map_keycloak_introspection_to_user({"sub": "u", **data}, "kc").roles == roles


@pytest.mark.parametrize(
    ("data", "argument", "roles"),
    [
        ({"realm_access": {"roles": ["a"]}, "roles": ["b"]}, ["c"], ["b"]),
        ({"realm_access": {"roles": ["a"]}}, ["c"], ["a"]),
        ({"roles": []}, ["c"], []),
        ({}, ["c", "default-roles-r"], ["c"]),
        ({}, None, []),
    ],
)
def test_userinfo_prefers_the_top_level_roles(
    data: dict[str, Any], argument: list[str] | None, roles: list[str]
) -> None:
    user = map_keycloak_userinfo_to_user({"sub": "u", **data}, "kc", argument)
    assert user.roles == roles
    assert user.permissions == roles
    assert user.metadata == {"provider_type": "keycloak", "provider_id": "kc"}


@pytest.mark.parametrize(
    ("claim", "argument", "organization"),
    [
        ("org-a", "org-b", "org-a"),
        (None, "org-b", "org-b"),
        ("", "org-b", "org-b"),
        (None, None, "default"),
        (None, "", "default"),
    ],
)
def test_introspection_organisation_falls_back(
    claim: str | None, argument: str | None, organization: str
) -> None:
    data: dict[str, Any] = {"sub": "u"} if claim is None else {"sub": "u", "organization_id": claim}
    assert map_keycloak_introspection_to_user(data, "kc", argument).organization_id == organization


def test_userinfo_without_an_organisation_takes_the_same_fallback() -> None:
    assert map_keycloak_userinfo_to_user({"sub": "u"}, "kc").organization_id == "default"
    userinfo = {"sub": "u", "organization_id": ["o"]}
    assert map_keycloak_userinfo_to_user(userinfo, "kc").organization_id == "o"


@pytest.mark.parametrize(
    ("data", "display_name"),
    [
        ({"sub": "u", "name": "Full", "preferred_username": "user", "email": "e@x.t"}, "Full"),
        ({"sub": "u", "name": "", "email": "e@x.t"}, "e@x.t"),
        ({"sub": "u"}, None),
    ],
)
def test_claims_display_name(data: dict[str, Any], display_name: str | None) -> None:
    for mapper in (map_keycloak_introspection_to_user, map_keycloak_userinfo_to_user):
        assert mapper(data, "kc").display_name == display_name


def test_introspection_keeps_client_id_and_scope() -> None:
    claims = {"sub": "u1", "client_id": "c", "scope": "openid"}
    user = map_keycloak_introspection_to_user(claims, "kc")
    assert user.id == "u1"
    assert (user.metadata["client_id"], user.metadata["scope"]) == ("c", "openid")


@pytest.mark.parametrize(
    ("claims", "problem"),
    [
        ({}, 'name no subject \\("sub"\\)'),
        ({"sub": ""}, '"sub" that is blank'),
        ({"sub": " \t"}, '"sub" that is blank'),
        ({"sub": "u1\n"}, '"sub" that holds a control or unprintable character'),
        ({"sub": "u\u200b1"}, '"sub" that holds a control or unprintable character'),
        ({"sub": "u" * 321}, '"sub" that is longer than 320 characters'),
        ({"sub": 42}, '"sub" that is no text'),
        ({"sub": ["u1"]}, '"sub" that is no text'),
        ({"sub": "u1", "organization_id": ["a", "b"]}, "list of 2 values"),
        ({"sub": "u1", "organization_id": 7}, "is a int, not text"),
    ],
)
def test_claims_that_name_no_user_or_no_one_organisation_map_to_no_user(
    claims: dict[str, Any], problem: str
) -> None:
    # Never a user of id "" or of the default organisation.
    for mapper in (map_keycloak_introspection_to_user, map_keycloak_userinfo_to_user):
        with pytest.raises(ProviderError, match=problem):
            mapper(claims, "kc")


# -- Admin REST users -------------------------------------------------------------------------


def test_an_admin_user_maps_with_its_attributes_and_an_aware_creation_time() -> None:
    data = {
        "id": "u1",
        "username": "alice",
        "email": "a@acme.test",
        "firstName": "Alice",
        "lastName": "Archer",
        "enabled": False,
        "emailVerified": True,
        "createdTimestamp": 1_700_000_000_123,
        "attributes": {"organization_id": ["org-a", "org-b"], "team": ["x"]},
    }
    user = map_keycloak_admin_user_to_user(data, "kc", REALM_ROLES)
    assert user.display_name == "Alice Archer"
    assert (user.is_active, user.is_verified) == (False, True)
    assert user.organization_id == "org-a"
    assert user.roles == REALM_ROLES  # the given names are kept, the default role included
    assert user.permissions == REALM_ROLES
    assert user.avatar_url is None
    assert user.metadata == {
        "provider_type": PROVIDER_TYPE,
        "provider_id": "kc",
        "attributes": data["attributes"],
    }
    assert user.created_at == datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc)


@pytest.mark.parametrize(
    ("data", "display_name"),
    [
        ({"id": "u", "firstName": "Alice", "username": "alice"}, "Alice"),
        ({"id": "u", "lastName": "Archer", "username": "alice"}, "Archer"),
        ({"id": "u", "firstName": None, "lastName": None, "username": "alice"}, "alice"),
        ({"id": "u", "email": "e@x.t"}, "e@x.t"),
    ],
)
def test_admin_display_name(data: dict[str, Any], display_name: str) -> None:
    assert map_keycloak_admin_user_to_user(data, "kc").display_name == display_name


@pytest.mark.parametrize(
    "attributes",
    [
        None,
        {},
        {"organization_id": []},
        {"organization_id": [""]},
    ],
)
def test_an_admin_user_without_an_organisation_takes_the_fallback(attributes: Any) -> None:
    data: dict[str, Any] = (
        {"id": "u"} if attributes is None else {"id": "u", "attributes": attributes}
    )
    user = map_keycloak_admin_user_to_user(data, "kc")
    assert user.organization_id == "default"
    assert user.metadata["attributes"] == ({} if attributes is None else attributes)
    assert (user.is_active, user.is_verified, user.roles) == (True, False, [])


@pytest.mark.parametrize(
    ("record", "problem"),
    [
        ({"id": "u", "attributes": {"organization_id": "org"}}, "not a list of text"),
        ({"id": "u", "attributes": {"organization_id": [5]}}, "not a list of text"),
        ({"id": "u", "attributes": ["organization_id"]}, "attributes are not an object"),
        ({"username": "u"}, 'without its "id"'),
        ({"id": "", "username": "u"}, 'without its "id"'),
        ({"id": 5, "username": "u"}, 'without its "id"'),
    ],
)
def test_an_admin_user_of_no_readable_id_or_organisation_is_no_user(
    record: dict[str, Any], problem: str
) -> None:
    with pytest.raises(ProviderError, match=problem):
        map_keycloak_admin_user_to_user(record, "kc")


@pytest.mark.parametrize(
    "stamp", [None, 0, "1700000000000", True, 10**30, float("inf"), float("nan"), -(10**20)]
)
def test_an_unusable_creation_time_is_none(stamp: Any) -> None:
    user = map_keycloak_admin_user_to_user({"id": "u", "createdTimestamp": stamp}, "kc")
    assert user.created_at is None


# -- external identities, roles, permissions, token bundles -----------------------------------


@pytest.mark.parametrize(
    ("data", "external_id", "display_name", "attributes"),
    [
        (
            {"sub": "s", "id": "i", "name": "N", "preferred_username": "p", "email_verified": True},
            "s",
            "N",
            {"username": "p", "email_verified": True},
        ),
        (
            {"id": "i", "username": "u", "firstName": "F", "lastName": "L"},
            "i",
            "F L",
            {"username": "u", "email_verified": None},
        ),
        ({"id": "i", "email_verified": False}, "i", "", {"username": None, "email_verified": None}),
        (
            {"id": "i", "email_verified": False, "emailVerified": True},
            "i",
            "",
            {"username": None, "email_verified": True},
        ),
    ],
)
def test_external_identity(
    data: dict[str, Any], external_id: str, display_name: str, attributes: dict[str, Any]
) -> None:
    identity = map_keycloak_user_to_external_identity(data, "kc")
    assert (identity.provider_type, identity.provider_id) == ("keycloak", "kc")
    assert identity.external_id == external_id
    assert identity.display_name == display_name
    assert identity.attributes == attributes
    assert (identity.username, identity.first_name, identity.groups) == (None, None, [])
    assert identity.authenticated_at.tzinfo is not None


@pytest.mark.parametrize("data", [{}, {"sub": ""}, {"id": ""}, {"sub": "", "id": ""}, {"sub": 7}])
def test_an_identity_that_names_no_user_is_no_identity(data: dict[str, Any]) -> None:
    with pytest.raises(ProviderError):
        map_keycloak_user_to_external_identity(data, "kc")


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ("admin", ("admin", "admin", None)),
        (
            {"id": "r1", "name": "admin", "description": "d", "composite": True},
            ("r1", "admin", "d"),
        ),
        ({"name": "admin"}, ("admin", "admin", None)),
        ({}, ("", "", None)),
    ],
)
def test_roles(data: Any, expected: tuple[str, str, str | None]) -> None:
    role = map_keycloak_role_to_role(data)
    assert (role.id, role.name, role.description) == expected
    assert (role.permissions, role.is_system, role.metadata) == ([], False, {})


def test_a_role_name_is_a_permission_name_unsplit() -> None:
    permission = map_keycloak_role_to_permission("documents:read")
    assert (permission.id, permission.name) == ("documents:read", "documents:read")
    assert (permission.resource, permission.action, permission.description) == (None, None, None)


def test_token_bundles() -> None:
    before = datetime.now(timezone.utc)
    token = create_auth_token_from_keycloak("at")
    assert (token.token_type, token.refresh_token, token.scope) == ("Bearer", None, None)
    assert token.expires_at is not None
    assert before + timedelta(seconds=3600) <= token.expires_at
    assert token.is_expired is False
    assert create_auth_token_from_keycloak("at", expires_in=0).expires_at is None
    assert create_auth_token_from_keycloak("", "rt", -10, "DPoP").is_expired is True
    with pytest.raises(ValueError, match="expires_in"):
        create_auth_token_from_keycloak("at", expires_in=10**12)


# -- any JSON object --------------------------------------------------------------------------

_json = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=8),
    lambda children: (
        st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=8), children, max_size=3)
    ),
    max_leaves=12,
)
_keys = st.sampled_from(
    [
        "sub",
        "id",
        "email",
        "name",
        "preferred_username",
        "username",
        "firstName",
        "lastName",
        "given_name",
        "family_name",
        "picture",
        "email_verified",
        "emailVerified",
        "enabled",
        "realm_access",
        "roles",
        "organization_id",
        "attributes",
        "createdTimestamp",
        "client_id",
        "scope",
        "description",
    ]
)
_payloads = st.dictionaries(_keys, _json, max_size=8)
_MAPPERS = [
    lambda d: map_keycloak_introspection_to_user(d, "kc", "org"),
    lambda d: map_keycloak_userinfo_to_user(d, "kc", ["r"]),
    lambda d: map_keycloak_admin_user_to_user(d, "kc", ["r"]),
    lambda d: map_keycloak_user_to_external_identity(d, "kc"),
    map_keycloak_role_to_role,
]


@settings(
    max_examples=300, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
@given(_payloads)
def test_any_json_object_maps_or_fails_as_a_provider_error(payload: dict[str, Any]) -> None:
    untouched = copy.deepcopy(payload)
    for mapper in _MAPPERS:
        try:
            mapper(payload)
        except ProviderError as error:
            assert error.__cause__ is None and error.__suppress_context__
    assert repr(payload) == repr(untouched)  # repr, since NaN never equals itself


# -- a verified address is one a true flag vouches for -----------------------------------------

VERIFIED_FLAGS = [
    ({"email": "a@acme.test", "flag": True}, True),
    ({"email": "a@acme.test", "flag": "true"}, False),
    ({"email": "a@acme.test", "flag": 1}, False),
    ({"email": "a@acme.test", "flag": False}, False),
    ({"email": "a@acme.test"}, False),
    ({"flag": True}, False),  # a flag that vouches for no address
]


@pytest.mark.parametrize(("fields", "verified"), VERIFIED_FLAGS)
def test_a_user_is_verified_only_where_a_true_flag_vouches_for_its_address(
    fields: dict[str, Any], verified: bool
) -> None:
    email = {"email": fields["email"]} if "email" in fields else {}
    claims = {
        "sub": "u1",
        **email,
        **({"email_verified": fields["flag"]} if "flag" in fields else {}),
    }
    record = {
        "id": "u1",
        **email,
        **({"emailVerified": fields["flag"]} if "flag" in fields else {}),
    }
    assert map_keycloak_introspection_to_user(claims, "kc").is_verified is verified
    assert map_keycloak_userinfo_to_user(claims, "kc").is_verified is verified
    assert map_keycloak_admin_user_to_user(record, "kc").is_verified is verified
