"""Stack Auth records as the shared identity records."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.email_linking import vouches_for_email
from kavex.core.exceptions import ProviderError
from kavex.core.roles.standard import StandardRole
from kavex.providers.stackauth.mappers import (
    PROVIDER_TYPE,
    _extract_roles_from_permissions,
    _get_field,
    create_auth_token_from_stack_auth,
    map_stack_auth_permission_to_permission,
    map_stack_auth_permission_to_role,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
)
from tests.support.hostile import any_values, json_values

SNAKE_USER: dict[str, Any] = {
    "id": "u1",
    "primary_email": "mira@example.com",
    "display_name": "  Mira   Dova  Quell ",
    "primary_email_verified": True,
    "profile_image_url": "https://img.example.com/m.png",
    "signed_up_at_millis": 1_700_000_000_123,
    "selected_team_id": "t1",
    "selected_team": {"id": "t1", "permissions": [{"id": "$admin"}, {"id": "docs:edit"}]},
    "has_password": True,
    "oauth_providers": [{"id": "github"}],
}
CAMEL = {
    "primary_email": "primaryEmail",
    "display_name": "displayName",
    "primary_email_verified": "primaryEmailVerified",
    "profile_image_url": "profileImageUrl",
    "signed_up_at_millis": "signedUpAtMillis",
    "selected_team_id": "selectedTeamId",
    "selected_team": "selectedTeam",
    "has_password": "hasPassword",
    "oauth_providers": "oauthProviders",
}
CAMEL_USER = {CAMEL.get(key, key): value for key, value in SNAKE_USER.items()}


def test_a_user_record_maps_to_a_user() -> None:
    user = map_stack_auth_user_to_user(SNAKE_USER, "stackauth-p1")
    assert user.model_dump() == {
        "id": "u1",
        "email": "mira@example.com",
        "display_name": "  Mira   Dova  Quell ",
        "username": "mira@example.com",
        "first_name": "Mira",
        "last_name": "Dova Quell",
        "avatar_url": "https://img.example.com/m.png",
        "is_active": True,
        "is_verified": True,
        "organization_id": "t1",
        "roles": ["admin", "docs:edit"],
        "permissions": ["$admin", "docs:edit"],
        "metadata": {
            "provider_type": "stackauth",
            "provider_id": "stackauth-p1",
            "has_password": True,
            "oauth_providers": [{"id": "github"}],
            "selected_team": SNAKE_USER["selected_team"],
            "has_team": True,
        },
        "created_at": datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc),
        "updated_at": None,
        "last_login_at": None,
    }
    assert user.created_at is not None and user.created_at.utcoffset() == timedelta(0)
    assert user.has_standard_role(StandardRole.ORG_MEMBER)
    assert not user.has_standard_role(StandardRole.PLATFORM_ADMIN)


def test_camel_case_records_map_like_their_snake_case_twins() -> None:
    assert map_stack_auth_user_to_user(CAMEL_USER) == map_stack_auth_user_to_user(SNAKE_USER)
    external = map_stack_auth_user_to_external_identity(CAMEL_USER)
    expected = map_stack_auth_user_to_external_identity(SNAKE_USER)
    assert external.model_dump(exclude={"authenticated_at"}) == expected.model_dump(
        exclude={"authenticated_at"}
    )


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        ({"display_name": None, "displayName": "Mira Quell"}, None),
        ({"display_name": 0, "displayName": 1}, 0),
        ({"displayName": "camel"}, "camel"),
        ({}, "fallback"),
    ],
)
def test_a_present_snake_case_key_wins_whatever_its_value(data: dict, expected: Any) -> None:
    assert _get_field(data, "display_name", "displayName", "fallback") == expected


def test_a_null_snake_case_display_name_hides_the_camel_case_one() -> None:
    user = map_stack_auth_user_to_user(
        {"id": "u", "display_name": None, "displayName": "Mira Quell"}
    )
    assert (user.display_name, user.first_name, user.last_name) == (None, None, None)


@pytest.mark.parametrize(
    ("team_id", "organization", "has_team"),
    [
        # A user in no team belongs to no organisation: none is made up for it.
        ({}, "", False),
        ({"selected_team_id": None}, "", False),
        ({"selected_team_id": ""}, "", False),
        ({"selectedTeamId": "t1"}, "t1", True),
    ],
)
def test_the_organisation_is_the_selected_team(
    team_id: dict, organization: str, has_team: bool
) -> None:
    user = map_stack_auth_user_to_user({"id": "u", **team_id})
    assert user.organization_id == organization
    assert user.metadata["has_team"] is has_team
    assert user.metadata["selected_team"] == {}


def test_team_permissions_without_an_id_are_left_out() -> None:
    team = {
        "permissions": [
            {"id": "$admin"},
            {"id": "team_member"},
            {"id": "Docs_Editor"},
            {"id": ""},
            {"id": None},
            {"other": 1},
        ]
    }
    user = map_stack_auth_user_to_user({"id": "u", "selected_team": team, "selected_team_id": "t"})
    assert user.permissions == ["$admin", "team_member", "Docs_Editor"]
    assert user.roles == ["admin", "member", "Docs_Editor"]
    identity = map_stack_auth_user_to_external_identity({"id": "u", "selected_team": team})
    assert identity.groups == ["$admin", "team_member", "Docs_Editor"]


@pytest.mark.parametrize(
    ("permissions", "roles"),
    [
        (["$admin", "admin", "TEAM_ADMIN"], ["admin", "admin", "admin"]),
        (
            ["$team_admin", "$$owner", "Member", "docs:read"],
            ["team_admin", "owner", "member", "docs:read"],
        ),
        ([], []),
    ],
)
def test_roles_from_permission_ids(permissions: list[str], roles: list[str]) -> None:
    assert _extract_roles_from_permissions(permissions) == roles


def test_a_selected_team_without_permissions_gives_no_roles() -> None:
    user = map_stack_auth_user_to_user(
        {"id": "u", "selected_team": {"id": "t"}, "selected_team_id": "t"}
    )
    assert (user.roles, user.permissions, user.metadata["has_team"]) == ([], [], True)


@pytest.mark.parametrize(
    ("display_name", "first", "last"),
    [
        ("  Mira   Dova  Quell ", "Mira", "Dova Quell"),
        ("Mira", "Mira", None),
        ("   ", None, None),
        ("", None, None),
        (None, None, None),
    ],
)
def test_first_and_last_names(
    display_name: str | None, first: str | None, last: str | None
) -> None:
    user = map_stack_auth_user_to_user({"id": "u", "display_name": display_name})
    assert (user.first_name, user.last_name) == (first, last)


@pytest.mark.parametrize(
    ("millis", "created"),
    [
        (0, None),
        (None, None),
        (1_700_000_000_123, datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc)),
        (-1000, datetime(1969, 12, 31, 23, 59, 59, tzinfo=timezone.utc)),
        (1.5, datetime(1970, 1, 1, 0, 0, 0, 1500, tzinfo=timezone.utc)),
    ],
)
def test_millisecond_timestamps_become_aware_utc(millis: Any, created: datetime | None) -> None:
    assert (
        map_stack_auth_user_to_user({"id": "u", "signed_up_at_millis": millis}).created_at
        == created
    )


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("signed_up_at_millis", "2023-11-14T22:13:20Z"),
        ("signed_up_at_millis", True),
        ("signed_up_at_millis", float("nan")),
        ("signed_up_at_millis", 10**30),
        ("selected_team", ["not", "an", "object"]),
        ("selected_team", {"permissions": "$admin"}),
        ("selected_team", {"permissions": ["$admin"]}),
        ("selected_team", {"permissions": [{"id": 7}]}),
        ("display_name", 42),
        ("primary_email", ["a@b.c"]),
        ("id", None),
        ("selected_team_id", 5),
    ],
)
def test_a_user_record_that_cannot_be_read_is_a_provider_error(field: str, value: Any) -> None:
    data = {"id": "u", field: value}
    for mapper in (map_stack_auth_user_to_user, map_stack_auth_user_to_external_identity):
        if mapper is map_stack_auth_user_to_external_identity and field in (
            "signed_up_at_millis",
            "selected_team_id",
        ):
            continue  # the identity does not read these
        with pytest.raises(ProviderError, match="Stack Auth returned a user record"):
            mapper(data)


@pytest.mark.parametrize("data", [None, [], "u1", 5])
def test_a_record_that_is_no_object_is_a_provider_error(data: Any) -> None:
    for mapper in (
        map_stack_auth_user_to_user,
        map_stack_auth_user_to_external_identity,
        map_stack_auth_team_to_organization,
    ):
        with pytest.raises(ProviderError, match="it is not a JSON object"):
            mapper(data)


@pytest.mark.parametrize("record", [{}, {"id": ""}, {"id": None}, {"id": 7}, {"id": ["u1"]}])
def test_a_user_record_without_its_id_names_no_user(record: dict[str, Any]) -> None:
    # Never a user or an identity of id "": the service gives every user one.
    for mapper in (map_stack_auth_user_to_user, map_stack_auth_user_to_external_identity):
        with pytest.raises(ProviderError, match='"id" is no non-empty text'):
            mapper(record)


def test_an_external_identity_from_a_user_record() -> None:
    identity = map_stack_auth_user_to_external_identity(SNAKE_USER, "stackauth-p1")
    assert identity.model_dump(exclude={"authenticated_at"}) == {
        "provider_type": PROVIDER_TYPE,
        "provider_id": "stackauth-p1",
        "external_id": "u1",
        "email": "mira@example.com",
        "username": "mira@example.com",
        "display_name": "  Mira   Dova  Quell ",
        "first_name": "Mira",
        "last_name": "Dova Quell",
        "groups": ["$admin", "docs:edit"],
        "attributes": {
            "has_password": True,
            "email_verified": True,
            "oauth_providers": [{"id": "github"}],
            "selected_team_id": "t1",
            "profile_image_url": "https://img.example.com/m.png",
        },
    }
    assert map_stack_auth_user_to_external_identity({"id": "u2"}).model_dump(
        exclude={"authenticated_at"}
    ) == {
        "provider_type": PROVIDER_TYPE,
        "provider_id": "default",
        "external_id": "u2",
        "email": None,
        "username": None,
        "display_name": None,
        "first_name": None,
        "last_name": None,
        "groups": [],
        "attributes": {
            "has_password": False,
            "email_verified": False,
            "oauth_providers": [],
            "selected_team_id": None,
            "profile_image_url": None,
        },
    }


def test_a_team_record_maps_to_an_organisation() -> None:
    team = {
        "id": "t1",
        "displayName": "Docs",
        "created_at_millis": 1_700_000_000_123,
        "creatorUserId": "u1",
        "profile_image_url": "https://img.example.com/t.png",
    }
    organization = map_stack_auth_team_to_organization(team)
    assert organization.model_dump() == {
        "id": "t1",
        "name": "Docs",
        "slug": "t1",
        "description": None,
        "owner_id": "u1",
        "is_active": True,
        "settings": {},
        "metadata": {
            "provider_type": "stackauth",
            "profile_image_url": "https://img.example.com/t.png",
        },
        "created_at": datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=timezone.utc),
        "updated_at": None,
    }
    empty = map_stack_auth_team_to_organization({})
    assert (empty.id, empty.name, empty.slug, empty.created_at) == ("", "", None, None)


def test_a_permission_id_as_a_role() -> None:
    role = map_stack_auth_permission_to_role("$team_admin")
    assert role.model_dump() == {
        "id": "$team_admin",
        "name": "team_admin",
        "display_name": "Team Admin",
        "description": "Stack Auth role: $team_admin",
        "organization_id": None,
        "permissions": ["$team_admin"],
        "is_system": True,
        "metadata": {"provider_type": "stackauth"},
        "created_at": None,
        "updated_at": None,
    }


@pytest.mark.parametrize(
    ("permission_id", "display", "resource", "action", "system"),
    [
        ("$read:users", "Read:Users", "read", "users", True),
        ("docs:edit:all", "Docs:Edit:All", "docs", "edit:all", False),
        ("manage_api_keys", "Manage Api Keys", None, None, False),
        (":x", ":X", "", "x", False),
        ("$$2fa_code", "2Fa Code", None, None, True),
    ],
)
def test_a_permission_id_as_a_permission(
    permission_id: str, display: str, resource: str | None, action: str | None, system: bool
) -> None:
    permission = map_stack_auth_permission_to_permission(permission_id)
    assert (permission.id, permission.name) == (permission_id, permission_id)
    assert permission.display_name == display
    assert permission.description == f"Stack Auth permission: {permission_id}"
    assert (permission.resource, permission.action, permission.is_system) == (
        resource,
        action,
        system,
    )
    assert permission.metadata == {"provider_type": "stackauth"}


@pytest.mark.parametrize("expires_in", [None, 0])
def test_a_token_without_lifetime_has_no_expiry(expires_in: int | None) -> None:
    token = create_auth_token_from_stack_auth("secret-access-token", expires_in=expires_in)
    assert (token.token_type, token.expires_at, token.refresh_token) == ("Bearer", None, None)
    assert token.access_token == "secret-access-token"
    assert token.metadata == {"provider_type": "stackauth"}
    assert "secret-access-token" not in repr(token)


def test_a_token_lifetime_counts_from_now_in_utc() -> None:
    before = datetime.now(timezone.utc)
    token = create_auth_token_from_stack_auth("at", "rt", 3600)
    after = datetime.now(timezone.utc)
    assert token.expires_at is not None
    assert before + timedelta(hours=1) <= token.expires_at <= after + timedelta(hours=1)
    assert token.refresh_token == "rt"
    with pytest.raises(ProviderError, match="expires_in"):
        create_auth_token_from_stack_auth("at", expires_in=10**20)


# -- any record at all --------------------------------------------------------------------------

user_keys = st.sampled_from(["id", *CAMEL, *CAMEL.values(), "other"])
records = st.dictionaries(user_keys, json_values | any_values, max_size=8) | any_values
teams = st.fixed_dictionaries(
    {"selected_team": st.fixed_dictionaries({"permissions": st.lists(json_values, max_size=4)})}
)


@given(data=records | teams)
def test_any_record_maps_or_is_a_provider_error(data: Any) -> None:
    for mapper in (
        map_stack_auth_user_to_user,
        map_stack_auth_user_to_external_identity,
        map_stack_auth_team_to_organization,
    ):
        try:
            record = mapper(data)
        except ProviderError as exc:
            assert str(exc).startswith("Stack Auth returned a ")
        else:
            created = getattr(record, "created_at", None)
            assert created is None or created.utcoffset() == timedelta(0)


@given(st.text(max_size=12))
def test_any_permission_id_maps_to_a_role_and_a_permission(permission_id: str) -> None:
    role = map_stack_auth_permission_to_role(permission_id)
    permission = map_stack_auth_permission_to_permission(permission_id)
    assert role.permissions == [permission_id] and permission.name == permission_id
    assert role.is_system is permission.is_system is permission_id.startswith("$")
    [one] = _extract_roles_from_permissions([permission_id])
    assert one == role.name or not permission_id.startswith("$")


@pytest.mark.parametrize(
    ("fields", "verified"),
    [
        ({"primary_email_verified": True}, True),
        ({"primaryEmailVerified": True}, True),
        ({"primary_email_verified": "true"}, False),
        ({"primary_email_verified": 1}, False),
        ({"primary_email_verified": None}, False),
        ({}, False),
        ({"primary_email": None, "primary_email_verified": True}, False),  # vouches for nothing
    ],
)
def test_a_user_is_verified_only_where_a_true_flag_vouches_for_its_address(
    fields: dict[str, Any], verified: bool
) -> None:
    record = {k: v for k, v in SNAKE_USER.items() if k != "primary_email_verified"} | fields
    assert map_stack_auth_user_to_user(record).is_verified is verified
    assert vouches_for_email(map_stack_auth_user_to_external_identity(record)) is verified
