from __future__ import annotations

import uuid
from datetime import timezone
from typing import Any

import pytest
from django.test import RequestFactory

from kavex.core.types.result import ErrorCode
from kavex.django.conf import set_iam_gateway
from kavex.django.middleware import KavexAPIKeyMiddleware, KavexAuthenticationMiddleware
from kavex.django.testing.mock_gateway import (
    DEFAULT_MOCK_EMAIL,
    MockAPIKeyProvider,
    MockIAMGateway,
    create_mock_user,
)


def is_uuid4(text: str) -> bool:
    return str(uuid.UUID(text, version=4)) == text


# The gateway double


async def test_a_new_double_knows_nobody() -> None:
    gateway = MockIAMGateway()
    assert (await gateway.validate_session("t", "org")).error.code == ErrorCode.SESSION_NOT_FOUND
    assert (await gateway.get_user("u", "org")).error.code == ErrorCode.USER_NOT_FOUND
    assert (await gateway.get_user_by_email("a@example.com", "org")).is_err
    assert (await gateway.check_permission("u", "p", "org")).value is False
    assert (await gateway.get_user_roles("u", "org")).value == []
    assert (await gateway.get_user_permissions("u", "org")).value == []
    assert (await gateway.health_check()).value == {"mock_gateway": True}
    providers = ("auth_provider", "user_store", "session_provider", "organization_provider")
    assert [getattr(gateway, name) for name in (*providers, "api_key_provider")] == [None] * 5


async def test_a_filed_user_answers_by_token_id_and_email_in_any_organisation() -> None:
    gateway = MockIAMGateway()
    user = create_mock_user(email="Ada.Lovelace@Example.com", roles=["editor"])
    gateway.add_user("token-1", user)
    assert (await gateway.validate_session("token-1", "another-org")).value is user
    assert (await gateway.validate_session_hybrid("token-1", "org")).value is user
    assert (await gateway.validate_session("TOKEN-1", "org")).is_err
    assert (await gateway.get_user(user.id, "org")).value is user
    assert (await gateway.get_user_by_email("ada.lovelace@EXAMPLE.com", "org")).value is user
    assert (await gateway.get_user_roles(user.id, "org")).value is user.roles


@pytest.mark.parametrize(
    ("filed", "asked"),
    [
        ("kate@example.com", "\u212aate@example.com"),  # the Kelvin sign lower-cases to "k"
        ("\u212aate@example.com", "KATE@example.com"),
    ],
)
async def test_an_address_is_found_in_ascii_letter_case_only(filed: str, asked: str) -> None:
    gateway = MockIAMGateway()
    gateway.add_user("t", create_mock_user(email=filed))
    assert (await gateway.get_user_by_email(asked, "org")).error.code == ErrorCode.USER_NOT_FOUND


def test_a_user_without_an_email_is_not_filed_by_email() -> None:
    gateway = MockIAMGateway()
    gateway.add_user("t", create_mock_user(email=""))
    assert gateway._users_by_email == {}


async def test_grants_are_the_doubles_own_and_exact() -> None:
    gateway = MockIAMGateway()
    gateway.add_permission("u-1", "reports:read")
    user = create_mock_user(id="u-1", permissions=["*"])
    gateway.add_user("t", user)  # filing replaces the earlier grant
    assert (await gateway.check_permission("u-1", "reports:read", "org")).value is False
    assert (await gateway.check_permission("u-1", "*", "org")).value is True
    gateway.add_permission("u-1", "reports:read")
    assert sorted((await gateway.get_user_permissions("u-1", "org")).value) == ["*", "reports:read"]
    assert user.permissions == ["*"]


async def test_removing_one_token_keeps_the_users_other_tokens() -> None:
    gateway = MockIAMGateway()
    user = create_mock_user()
    gateway.add_user("first", user)
    gateway.add_user("second", user)
    gateway.remove_user("first")
    gateway.remove_user("never-filed")
    assert (await gateway.validate_session("second", "org")).value is user
    assert (await gateway.get_user(user.id, "org")).is_err
    assert (await gateway.check_permission(user.id, "x", "org")).value is False


async def test_a_token_filed_again_names_the_new_user_and_keeps_the_old_one_findable() -> None:
    gateway = MockIAMGateway()
    first, second = create_mock_user(email="a@example.com"), create_mock_user(email="b@example.com")
    gateway.add_user("t", first)
    gateway.add_user("t", second)
    assert (await gateway.validate_session("t", "org")).value is second
    assert (await gateway.get_user(first.id, "org")).value is first


def test_clear_forgets_everything_but_the_api_key_provider() -> None:
    gateway = MockIAMGateway()
    provider = MockAPIKeyProvider()
    gateway.api_key_provider = provider
    gateway.add_user("t", create_mock_user())
    gateway.add_permission("u", "p")
    gateway.clear()
    assert gateway._users_by_token == gateway._users_by_id == gateway._permissions == {}
    assert gateway.api_key_provider is provider


def test_the_django_middleware_takes_the_doubles_answers() -> None:
    gateway = MockIAMGateway()
    provider = MockAPIKeyProvider()
    provider.add_api_key("key-1", scopes=["reports:read"])
    gateway.api_key_provider = provider
    user = create_mock_user()
    gateway.add_user("t", user)
    set_iam_gateway(gateway)  # type: ignore[arg-type]
    request = RequestFactory().get(
        "/", HTTP_AUTHORIZATION="Bearer t", HTTP_X_ORGANIZATION_ID="any", HTTP_X_API_KEY="key-1"
    )
    KavexAuthenticationMiddleware(lambda r: None)(request)
    KavexAPIKeyMiddleware(lambda r: None)(request)
    assert request.kavex_user is user
    assert request.kavex_api_key_identity.scopes == ["reports:read"]
    other = RequestFactory().get("/", HTTP_X_API_KEY="key-2")
    KavexAPIKeyMiddleware(lambda r: None)(other)
    assert other.kavex_api_key_identity is None


# The user factory


def test_a_default_user_is_active_verified_and_of_the_test_organisation() -> None:
    user = create_mock_user()
    assert is_uuid4(user.id)
    assert (user.email, user.username) == (DEFAULT_MOCK_EMAIL, DEFAULT_MOCK_EMAIL.split("@")[0])
    assert (user.display_name, user.first_name, user.last_name) == ("Test User", "Test", "User")
    assert (user.is_active, user.is_verified, user.organization_id) == (True, True, "test-org")
    assert (user.roles, user.permissions, user.metadata) == ([], [], {})
    assert user.created_at.tzinfo is timezone.utc
    assert user.created_at <= user.updated_at


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({"id": ""}, {}),
        ({"email": "no-at-sign"}, {"username": "no-at-sign"}),
        ({"display_name": "Ada"}, {"first_name": "Ada", "last_name": None}),
        ({"display_name": "Ada King Lovelace"}, {"first_name": "Ada", "last_name": "King"}),
        ({"display_name": " Ada"}, {"first_name": "", "last_name": "Ada"}),
        ({"username": "ada", "first_name": "A", "last_name": "L"}, {"username": "ada"}),
        ({"roles": [], "metadata": {}}, {"roles": [], "metadata": {}}),
    ],
)
def test_the_factory_derives_what_it_is_not_given(
    arguments: dict[str, Any], expected: dict[str, Any]
) -> None:
    user = create_mock_user(**arguments)
    assert is_uuid4(user.id) or arguments.get("id")
    assert {name: getattr(user, name) for name in expected} == expected


def test_given_lists_are_handed_over_and_empty_ones_replaced() -> None:
    roles: list[str] = []
    permissions = ["reports:read"]
    user = create_mock_user(roles=roles, permissions=permissions)
    assert user.roles is not roles
    assert user.permissions == permissions


# The API key provider double


async def test_keys_are_found_by_their_exact_text() -> None:
    provider = MockAPIKeyProvider()
    assert await provider.validate_api_key("key-1") is None
    provider.add_api_key("key-1")
    identity = await provider.validate_api_key("key-1")
    assert identity is not None
    assert await provider.validate_api_key("KEY-1") is None
    assert is_uuid4(identity.id) and identity.api_key_id == identity.id
    assert (identity.name, identity.organization_id, identity.scopes) == (
        "Test API Key",
        "test-org",
        [],
    )
    assert (identity.parent_key_id, identity.requires_proof) == (None, False)


async def test_a_key_filed_again_gets_a_new_identity() -> None:
    provider = MockAPIKeyProvider()
    provider.add_api_key("k")
    first = await provider.validate_api_key("k")
    provider.add_api_key("k", organization_id="org-2", parent_key_id="parent")
    second = await provider.validate_api_key("k")
    assert first is not None and second is not None
    assert first.id != second.id
    assert (second.organization_id, second.parent_key_id) == ("org-2", "parent")


async def test_scopes_match_exactly_and_the_given_list_is_shared() -> None:
    provider = MockAPIKeyProvider()
    scopes = ["read"]
    provider.add_api_key("k", scopes=scopes)
    provider.add_api_key("star", scopes=["*"])
    identity = await provider.validate_api_key("k")
    assert identity is not None
    assert (
        identity.has_scope("read"),
        identity.has_scope("Read"),
        identity.has_scope("write"),
    ) == (
        True,
        False,
        False,
    )
    assert identity.has_any_scope(["write", "read"]) and not identity.has_any_scope(["write"])
    assert not identity.has_any_scope([])
    scopes.append("write")
    assert identity.has_scope("write")
    star = await provider.validate_api_key("star")
    assert star is not None and not star.has_scope("read")
