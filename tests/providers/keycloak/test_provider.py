"""The Keycloak provider through the gateway, on the real server: logins by token, sessions,
users, realm roles as permissions, role changes and the protocol contracts."""

from __future__ import annotations

import logging

import pytest

from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    PermissionDeniedError,
    RoleNotFoundError,
    UserNotFoundError,
)
from kavex.core.gateway import IAMGateway
from kavex.core.protocols import (
    AgentProvider,
    AuthenticationProvider,
    DPoPProvider,
    OrganizationProvider,
    SessionProvider,
    UserStoreProvider,
)
from kavex.core.roles.standard import StandardRole
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials, TokenCredentials, UserCreateInput
from kavex.core.types.mfa import MFAMethod
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.contracts import assert_satisfies
from tests.support.keycloak import KeycloakServer

ACME = "org-acme"


async def _user_id(provider: KeycloakProvider, username: str) -> str:
    user = await provider.get_user_by_email(f"{username}@acme.test", ACME)
    assert user is not None
    return user.id


def test_the_providers_satisfy_their_protocols(
    keycloak_provider: KeycloakProvider, keycloak_dpop: KeycloakDPoPProvider
) -> None:
    assert_satisfies(
        keycloak_provider,
        AuthenticationProvider,
        SessionProvider,
        UserStoreProvider,
        OrganizationProvider,
        AgentProvider,
    )
    assert_satisfies(keycloak_dpop, DPoPProvider)


def test_construction(keycloak_config: KeycloakConfig) -> None:
    provider = KeycloakProvider(keycloak_config)
    assert (provider.provider_type, provider.provider_id) == ("keycloak", "keycloak-kavex-test")
    keycloak_config.client_id = ""
    with pytest.raises(ConfigurationError, match="Keycloak client_id is required"):
        KeycloakProvider(keycloak_config)


# -- logins and sessions ----------------------------------------------------------------------


async def test_a_realm_user_logs_in_by_token(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    result = await gateway.authenticate(TokenCredentials(access_token=token), ACME)
    assert result.is_ok, result.error
    assert result.user is not None
    assert result.user.username == "alice"
    assert sorted(result.user.permissions) == ["admin", "documents:read", "member"]
    assert result.user.has_standard_role(StandardRole.ORG_ADMIN)
    assert result.token is not None and result.token.access_token == ""


@pytest.mark.parametrize(
    "credentials",
    [
        PasswordCredentials(email="alice@example.com", password="x"),
        TokenCredentials(access_token=""),
    ],
)
async def test_a_login_without_a_token_is_refused_unsent(
    keycloak_provider: KeycloakProvider, credentials: object, caplog: pytest.LogCaptureFixture
) -> None:
    with pytest.raises(AuthenticationError, match="access_token is required"):
        await keycloak_provider.authenticate(credentials, ACME)  # type: ignore[arg-type]
    assert not [r for r in caplog.records if r.name == "httpx"]


async def test_a_revoked_token_neither_logs_in_nor_validates(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    token = keycloak_server.password_grant("bob")["access_token"]
    keycloak_server.revoke(token)
    with pytest.raises(AuthenticationError, match="Invalid or expired token"):
        await keycloak_provider.authenticate(TokenCredentials(access_token=token), ACME)
    assert await keycloak_provider.validate_token(token, ACME) is None
    assert await keycloak_provider.validate_session(token, ACME) is None


async def test_session_validation_uses_the_organisation_as_the_fallback(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    alice = keycloak_server.password_grant("alice")["access_token"]
    service_token = keycloak_server.client_credentials_grant()["access_token"]
    validated = await gateway.validate_session(alice, ACME)
    assert validated.is_ok
    assert validated.value.organization_id == ACME
    service = await gateway.validate_session(service_token, "org-other")
    assert service.value.organization_id == "org-other"
    assert "default-roles-kavex-test" not in service.value.roles
    nameless = await gateway.validate_session(service_token, "")
    assert nameless.value.organization_id == "default"


async def test_a_token_of_another_organisation_is_refused(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    assert await keycloak_provider.validate_session(token, "org-other") is None
    assert await keycloak_provider.validate_token(token, "org-other") is None
    with pytest.raises(AuthenticationError):
        await keycloak_provider.authenticate(TokenCredentials(access_token=token), "org-other")


async def test_session_placeholders_and_logout(
    keycloak_provider: KeycloakProvider, caplog: pytest.LogCaptureFixture
) -> None:
    user = await keycloak_provider.get_user_by_email("alice@acme.test", ACME)
    assert user is not None
    plain = await keycloak_provider.create_session(user, ACME)
    assert (plain.access_token, plain.refresh_token, plain.token_type) == ("", None, "Bearer")
    assert not [r for r in caplog.records if r.levelno == logging.WARNING]
    await keycloak_provider.create_session(user, ACME, dpop_thumbprint="abc")
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "dpop_thumbprint ignored: Keycloak binds DPoP tokens at its token endpoint, not here."
    ]
    # Nothing is revoked here, so nothing claims it was.
    assert await keycloak_provider.revoke_session("tok", ACME) is False
    assert await keycloak_provider.revoke_token("tok", ACME) is False
    assert await keycloak_provider.refresh_session("tok", ACME) is None


async def test_health(keycloak_provider: KeycloakProvider, gateway: IAMGateway) -> None:
    assert await keycloak_provider.health_check() is True
    keycloak_provider.config.realm = "no-such-realm"
    assert await keycloak_provider.health_check() is False


# -- users, roles and permissions ---------------------------------------------------------


async def test_users_are_found_by_id_email_and_identity(
    keycloak_provider: KeycloakProvider,
) -> None:
    alice_id = await _user_id(keycloak_provider, "alice")
    by_id = await keycloak_provider.get_user_by_id(alice_id, ACME)
    assert by_id is not None and by_id.email == "alice@acme.test"
    identity = ExternalIdentity(provider_type="keycloak", provider_id="x", external_id=alice_id)
    assert await keycloak_provider.get_user_by_external_identity(identity, ACME) == by_id
    other = identity.model_copy(update={"provider_type": "Keycloak"})
    assert await keycloak_provider.get_user_by_external_identity(other, ACME) is None
    # alice belongs to org-acme: asked for from another organisation, she is not there.
    assert await keycloak_provider.get_user_by_id(alice_id, "org-other") is None


async def test_listing_and_search(keycloak_provider: KeycloakProvider) -> None:
    everyone = await keycloak_provider.list_users(ACME)
    assert {u.username for u in everyone} == {"alice", "bob", "carol", "dave"}
    alice = next(u for u in everyone if u.username == "alice")
    assert sorted(alice.roles) == ["admin", "documents:read", "member"]
    bare = await keycloak_provider.list_users(ACME, include_roles=False)
    assert all(u.roles == [] for u in bare)
    page = await keycloak_provider.list_users(ACME, offset=1, limit=2)
    assert len(page) == 2
    # carol carries no organisation and stays visible; the others belong to org-acme.
    assert {u.username for u in await keycloak_provider.list_users("org-other")} == {"carol"}
    assert [u.username for u in await keycloak_provider.search_users("ALICE@", ACME)] == ["alice"]
    assert [u.username for u in await keycloak_provider.search_users("rche", ACME)] == ["alice"]
    assert len(await keycloak_provider.search_users("", ACME)) == 4


async def test_realm_roles_are_the_permissions(
    gateway: IAMGateway, keycloak_provider: KeycloakProvider
) -> None:
    alice_id = await _user_id(keycloak_provider, "alice")
    roles = await gateway.get_user_roles(alice_id, ACME)
    permissions = await gateway.get_user_permissions(alice_id, ACME)
    assert sorted(roles.value) == sorted(permissions.value) == ["admin", "documents:read", "member"]
    for permission, allowed in [
        ("documents:read", True),
        ("admin", True),
        ("Admin", False),
        ("*", False),
        ("documents:*", False),
    ]:
        assert (await gateway.check_permission(alice_id, permission, ACME)).value is allowed
    assert (await gateway.check_permission("no-such-user", "admin", ACME)).value is False
    assert (await gateway.check_permission(alice_id, "admin", "org-other")).value is False
    assert await keycloak_provider.get_user_roles(alice_id, "org-other") == []


async def test_an_org_admin_changes_roles_within_its_organisation(
    keycloak_provider: KeycloakProvider,
) -> None:
    alice_id = await _user_id(keycloak_provider, "alice")
    dave_id = await _user_id(keycloak_provider, "dave")
    assert await keycloak_provider.get_user_roles(dave_id, ACME) == []
    assert await keycloak_provider.assign_role(dave_id, "viewer", ACME, alice_id) is True
    assert await keycloak_provider.get_user_roles(dave_id, ACME) == ["viewer"]
    assert await keycloak_provider.remove_role(dave_id, "viewer", ACME, alice_id) is True
    assert await keycloak_provider.get_user_roles(dave_id, ACME) == []


async def test_role_changes_are_refused_to_those_without_the_right(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    alice_id = await _user_id(keycloak_provider, "alice")
    bob_id = await _user_id(keycloak_provider, "bob")
    dave_id = await _user_id(keycloak_provider, "dave")
    carol = await keycloak_provider.get_user_by_email("carol@elsewhere.test", ACME)
    assert carol is not None
    with pytest.raises(PermissionDeniedError) as refused:
        await keycloak_provider.remove_role(dave_id, "viewer", ACME, bob_id)
    assert str(refused.value) == f"User {bob_id} does not have permission to remove roles"
    assert refused.value.details["permission"] == "roles:remove"
    for target, organization in [(carol.id, ACME), (dave_id, "org-other"), ("missing", ACME)]:
        with pytest.raises(PermissionDeniedError) as denied:
            await keycloak_provider.assign_role(target, "viewer", organization, alice_id)
        assert denied.value.details == {
            "caller_id": alice_id,
            "target_user_id": target,
            "organization_id": organization,
            "permission": "roles:assign",
        }
    with pytest.raises(UserNotFoundError, match="Caller user not found: nobody"):
        await keycloak_provider.assign_role(dave_id, "viewer", ACME, "nobody")
    with pytest.raises(RoleNotFoundError, match="Role not found in Keycloak: no-such-role"):
        await keycloak_provider.assign_role(dave_id, "no-such-role", ACME, alice_id)
    with pytest.raises(PermissionDeniedError):
        await keycloak_provider.assign_role(dave_id, "no-such-role", ACME, bob_id)


# -- what Keycloak keeps to itself ----------------------------------------------------------


async def test_operations_left_to_keycloak_never_claim_success(
    keycloak_provider: KeycloakProvider, gateway: IAMGateway
) -> None:
    p = keycloak_provider
    assert await p.is_mfa_required("u", ACME) is False
    assert await p.get_mfa_enrollments("u", ACME) == []
    assert await p.generate_backup_codes("u", ACME, count=50) == []
    for answered_false in [
        p.remove_mfa_enrollment("e"),
        p.set_user_password("u", "pw", ACME),
        p.unlink_external_identity("u", "keycloak", "x", ACME),
        p.delete_organization(ACME),
        p.add_user_to_organization("u", ACME),
        p.remove_user_from_organization("u", ACME),
        p.set_user_organization_role("u", ACME, "admin"),
    ]:
        assert await answered_false is False
    refusals = [
        p.enroll_mfa("u", MFAMethod.TOTP, ACME),
        p.verify_mfa_enrollment("e", "123456"),
        p.create_mfa_challenge("u", ACME),
        p.verify_mfa_challenge("c", "123456"),
        p.verify_backup_code("u", "code", ACME),
        p.create_user(UserCreateInput(email="new@example.com"), ACME),
        p.create_user_with_password(UserCreateInput(email="new@example.com"), "pw", ACME),
        p.update_user("u", None, ACME),  # type: ignore[arg-type]
        p.delete_user("u", ACME),
        p.verify_user_password("u", "pw", ACME),
        p.create_role("r", ACME),
        p.get_role("r", ACME),
        p.list_roles(ACME),
        p.update_role("r", ACME),
        p.delete_role("r", ACME),
        p.create_organization({"name": "Acme"}),
        p.update_organization(ACME, {"name": "Acme"}),
    ]
    for refusal in refusals:
        with pytest.raises(NotSupportedError) as caught:
            await refusal
        assert caught.value.details["provider"] == "keycloak"
    organization = await p.get_organization_by_slug("acme")
    assert organization is not None and (organization.id, organization.name) == ("acme", "acme")
    created = await gateway.create_user(UserCreateInput(email="new@example.com"), ACME)
    assert created.is_err
