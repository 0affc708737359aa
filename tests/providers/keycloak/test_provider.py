"""The Keycloak provider through the gateway, on the real server: logins by token, sessions,
users, realm roles as permissions, role changes and the protocol contracts."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    PermissionDeniedError,
    ProviderUnavailableError,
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
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.closed_port import closed_port
from tests.support.contracts import assert_satisfies
from tests.support.keycloak import (
    CLIENT_ID,
    OTHER_CLIENT_ID,
    PUBLIC_CLIENT_ID,
    KeycloakServer,
    gateway_over,
)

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


def _provider(config: KeycloakConfig, **settings: Any) -> KeycloakProvider:
    return KeycloakProvider(config.model_copy(update=settings))


# Who carries no organisation: the back end's service account, and erin, a realm admin whose
# user has no organization_id attribute.
NAMELESS = ["service-account", "erin"]


def _token(server: KeycloakServer, who: str) -> str:
    if who == "service-account":
        return str(server.client_credentials_grant()["access_token"])
    return str(server.password_grant(who)["access_token"])


@pytest.mark.parametrize("who", NAMELESS)
@pytest.mark.parametrize(
    ("default", "requested", "accepted_as"),
    [
        (None, ACME, None),
        (None, "org-other", None),
        (None, "", None),
        (ACME, ACME, ACME),
        (ACME, "org-other", None),
        (ACME, "", None),
    ],
)
async def test_a_token_without_an_organisation_counts_only_in_the_default_one(
    keycloak_config: KeycloakConfig,
    keycloak_server: KeycloakServer,
    who: str,
    default: str | None,
    requested: str,
    accepted_as: str | None,
) -> None:
    provider = _provider(keycloak_config, default_organization_id=default)
    token = _token(keycloak_server, who)
    user = await provider.validate_session(token, requested)
    assert (user and user.organization_id) == accepted_as
    identity = await provider.validate_token(token, requested)
    assert (identity is not None) is (accepted_as is not None)
    if accepted_as is None:
        with pytest.raises(AuthenticationError):
            await provider.authenticate(TokenCredentials(access_token=token), requested)


async def test_a_token_that_names_its_organisation_counts_there_whatever_the_default(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer
) -> None:
    provider = _provider(keycloak_config, default_organization_id="org-other")
    token = keycloak_server.password_grant("alice")["access_token"]
    user = await provider.validate_session(token, ACME)
    assert user is not None and user.organization_id == ACME
    assert await provider.validate_session(token, "org-other") is None


@pytest.mark.parametrize("default", [None, ACME])
@pytest.mark.parametrize("who", ["alice", *NAMELESS])
async def test_an_empty_organisation_holds_nobody(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer, who: str, default: str | None
) -> None:
    # alice is at home in acme, erin (a realm admin) and the service account nowhere: an
    # organisation named empty is none of these, and no default stands in for it.
    provider = _provider(keycloak_config, default_organization_id=default)
    at_home = _provider(keycloak_config, default_organization_id=ACME)
    token = _token(keycloak_server, who)
    user = await at_home.validate_session(token, ACME)
    assert user is not None
    user_id = user.id
    assert await provider.validate_session(token, "") is None
    assert await provider.validate_token(token, "") is None
    with pytest.raises(AuthenticationError):
        await provider.authenticate(TokenCredentials(access_token=token), "")
    assert await provider.get_user_by_id(user_id, "") is None
    assert await provider.get_user_roles(user_id, "") == []
    assert await provider.get_user_permissions(user_id, "") == []
    assert await provider.check_permission(user_id, "admin", "") is False
    # A logout for the empty organisation revokes nothing.
    gateway = IAMGateway(auth_provider=provider, session_provider=provider)
    assert (await gateway.logout(token, "")).is_err
    assert await provider.revoke_session(token, "") is False
    assert await provider.revoke_token(token, "") is False
    assert await at_home.validate_session(token, ACME) is not None


@pytest.mark.parametrize(
    ("client_id", "accepted_client_ids", "accepted"),
    [
        (OTHER_CLIENT_ID, [], False),
        (OTHER_CLIENT_ID, [OTHER_CLIENT_ID], True),
        (PUBLIC_CLIENT_ID, [OTHER_CLIENT_ID], False),
        (PUBLIC_CLIENT_ID, [PUBLIC_CLIENT_ID], False),  # it names no organisation
        (CLIENT_ID, [], True),
    ],
)
async def test_a_token_of_another_client_is_refused_unless_that_client_is_accepted(
    keycloak_config: KeycloakConfig,
    keycloak_server: KeycloakServer,
    client_id: str,
    accepted_client_ids: list[str],
    accepted: bool,
) -> None:
    provider = _provider(keycloak_config, accepted_client_ids=accepted_client_ids)
    token = keycloak_server.password_grant("alice", client_id=client_id)["access_token"]
    assert (await provider.validate_session(token, ACME) is not None) is accepted
    assert (await provider.validate_token(token, ACME) is not None) is accepted
    # The other client's service account names no organisation: the default lets it in.
    service = keycloak_server.client_credentials_grant(OTHER_CLIENT_ID)["access_token"]
    wider = _provider(
        keycloak_config, accepted_client_ids=[OTHER_CLIENT_ID], default_organization_id=ACME
    )
    assert await provider.validate_session(service, ACME) is None
    assert await wider.validate_session(service, ACME) is not None


async def test_a_token_of_another_organisation_is_refused(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    assert await keycloak_provider.validate_session(token, "org-other") is None
    assert await keycloak_provider.validate_token(token, "org-other") is None
    with pytest.raises(AuthenticationError):
        await keycloak_provider.authenticate(TokenCredentials(access_token=token), "org-other")


async def test_session_placeholders(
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
    assert await keycloak_provider.refresh_session("tok", ACME) is None


async def test_logout_revokes_the_token_and_ends_its_keycloak_session(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    tokens = keycloak_server.password_grant("alice")
    token = tokens["access_token"]
    assert (await gateway.validate_session(token, ACME)).is_ok
    assert (await gateway.logout(token, ACME)).is_ok
    refused = await gateway.validate_session(token, ACME)
    assert refused.is_err and refused.error.code is ErrorCode.SESSION_NOT_FOUND
    # The session's refresh token died with it: no new access token comes from it.
    assert keycloak_server.refresh_status(tokens["refresh_token"]) == 400
    # Keycloak now calls the token invalid: a second logout is answered as a failure.
    assert (await gateway.logout(token, ACME)).is_err
    assert (await gateway.validate_session(token, ACME)).is_err


async def test_logout_of_an_accepted_front_end_s_token_ends_its_session(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer
) -> None:
    # Keycloak revokes a token only for the client it was issued to: the session ends it.
    gateway = gateway_over(_provider(keycloak_config, accepted_client_ids=[OTHER_CLIENT_ID]))
    tokens = keycloak_server.password_grant("alice", client_id=OTHER_CLIENT_ID)
    token = tokens["access_token"]
    assert (await gateway.validate_session(token, ACME)).is_ok
    assert (await gateway.logout(token, ACME)).is_ok
    refused = await gateway.validate_session(token, ACME)
    assert refused.error.code is ErrorCode.SESSION_NOT_FOUND
    assert (await gateway.validate_session_hybrid(token, ACME)).is_err
    assert keycloak_server.refresh_status(tokens["refresh_token"], OTHER_CLIENT_ID) == 400
    await gateway.close()
    # Without the administrator account nothing can end it: the logout says so.
    unadministered = gateway_over(
        _provider(
            keycloak_config,
            accepted_client_ids=[OTHER_CLIENT_ID],
            admin_username=None,
            admin_password=None,
        )
    )
    kept = keycloak_server.password_grant("alice", client_id=OTHER_CLIENT_ID)
    failed = await unadministered.logout(kept["access_token"], ACME)
    assert failed.error.code is ErrorCode.SESSION_ERROR
    assert keycloak_server.refresh_status(kept["refresh_token"], OTHER_CLIENT_ID) == 200
    await unadministered.close()


async def test_logout_without_admin_credentials_still_revokes_the_token(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer
) -> None:
    provider = _provider(keycloak_config, admin_username=None, admin_password=None)
    tokens = keycloak_server.password_grant("bob")
    assert await provider.revoke_session(tokens["access_token"], ACME) is True
    assert await provider.validate_session(tokens["access_token"], ACME) is None
    # Only the Admin REST API ends a session: its refresh token still works.
    assert keycloak_server.refresh_status(tokens["refresh_token"]) == 200


async def test_logout_of_an_offline_login_ends_its_offline_session(
    gateway: IAMGateway, keycloak_server: KeycloakServer
) -> None:
    with keycloak_server.temporary_user(
        "offline-logout", organization_id=ACME, realm_roles=("offline_access",)
    ):
        tokens = keycloak_server.password_grant("offline-logout", scope="openid offline_access")
        assert keycloak_server.refresh_status(tokens["refresh_token"]) == 200
        assert (await gateway.logout(tokens["access_token"], ACME)).is_ok
        # The offline token, which outlives the login's session, mints no access token now.
        assert keycloak_server.refresh_status(tokens["refresh_token"]) == 400


@pytest.mark.parametrize("road", ["logout", "revoke_token"])
async def test_a_dpop_bound_token_without_its_proof_logs_nobody_out(
    gateway: IAMGateway,
    keycloak_provider: KeycloakProvider,
    keycloak_dpop: KeycloakDPoPProvider,
    keycloak_server: KeycloakServer,
    road: str,
) -> None:
    # The thief holds the token and not its key: the logout road checks no proof.
    key = DPoPClient()
    tokens = keycloak_server.dpop_password_grant("bob", key)
    token = tokens["access_token"]
    if road == "logout":
        assert (await gateway.logout(token, ACME)).error.code is ErrorCode.SESSION_ERROR
    else:
        assert await keycloak_provider.revoke_token(token, ACME) is False
    api = "https://api.example.test/mail"
    nonce = await keycloak_dpop.generate_nonce()
    proof = key.create_proof("GET", api, access_token=token, nonce=nonce)
    assert (await gateway.validate_session_with_dpop(token, ACME, proof, "GET", api)).is_ok
    assert keycloak_server.refresh_status(tokens["refresh_token"]) == 200


async def test_another_organisation_cannot_log_a_token_out(
    gateway: IAMGateway, keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    # Logout names an organisation like every session operation: a token of acme is not
    # revoked, nor its Keycloak session ended, by a call for another organisation.
    tokens = keycloak_server.password_grant("alice")
    token = tokens["access_token"]
    assert (await gateway.logout(token, "org-other")).is_err
    assert await keycloak_provider.revoke_token(token, "org-other") is False
    assert (await gateway.validate_session(token, ACME)).is_ok
    assert keycloak_server.refresh_status(tokens["refresh_token"]) == 200


@pytest.mark.parametrize(
    "token_of", ["garbage", "another client", "not token text"], ids=lambda case: case
)
async def test_a_token_keycloak_does_not_revoke_is_answered_false(
    keycloak_provider: KeycloakProvider,
    keycloak_server: KeycloakServer,
    caplog: pytest.LogCaptureFixture,
    token_of: str,
) -> None:
    tokens = {
        "garbage": "not-a-token",
        "another client": keycloak_server.password_grant("bob", client_id=OTHER_CLIENT_ID)[
            "access_token"
        ],
        "not token text": "tok\r\nX-Injected: 1",
    }
    assert await keycloak_provider.revoke_session(tokens[token_of], ACME) is False
    assert await keycloak_provider.revoke_token(tokens[token_of], ACME) is False
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


async def test_revoke_token_revokes_too(
    keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    token = keycloak_server.password_grant("bob")["access_token"]
    assert await keycloak_provider.revoke_token(token, ACME) is True
    assert await keycloak_provider.validate_token(token, ACME) is None


async def test_health(keycloak_provider: KeycloakProvider, gateway: IAMGateway) -> None:
    # The DPoP provider declares no health check, so the gateway leaves it out.
    assert (await gateway.health_check()).value == {
        "auth_provider": True,
        "user_store": True,
        "session_provider": True,
        "organization_provider": True,
        "agent_provider": True,
    }
    assert await keycloak_provider.health_check() is True


@pytest.mark.parametrize(
    "fault", [{"client_secret": "wrong-secret-for-the-test"}, {"realm": "no-such-realm"}]
)
async def test_health_is_false_when_the_realm_refuses_the_client(
    keycloak_config: KeycloakConfig, fault: dict[str, str]
) -> None:
    provider = _provider(keycloak_config, **fault)
    gateway = IAMGateway(
        auth_provider=provider,
        session_provider=provider,
        dpop_provider=KeycloakDPoPProvider(keycloak_config),
    )
    assert (await gateway.health_check()).value == {
        "auth_provider": False,
        "session_provider": False,
    }
    await gateway.close()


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
    # erin has no organisation attribute: at home nowhere unless a default is configured.
    assert await keycloak_provider.get_user_by_email("erin@acme.test", "") is None
    defaulted = _provider(keycloak_provider.config, default_organization_id="org-other")
    erin = await defaulted.get_user_by_email("erin@acme.test", "org-other")
    assert erin is not None and erin.organization_id == "org-other"
    assert await keycloak_provider.get_user_by_id(erin.id, ACME) is None


async def test_listing_and_search(keycloak_provider: KeycloakProvider) -> None:
    everyone = await keycloak_provider.list_users(ACME)
    assert {u.username for u in everyone} == {"alice", "bob", "dave"}
    alice = next(u for u in everyone if u.username == "alice")
    assert sorted(alice.roles) == ["admin", "documents:read", "member"]
    bare = await keycloak_provider.list_users(ACME, include_roles=False)
    assert all(u.roles == [] for u in bare)
    # An empty organisation holds nobody.
    assert await keycloak_provider.list_users("") == []
    # carol and erin carry no organisation: they are of none unless a default is configured.
    assert await keycloak_provider.list_users("org-other") == []
    assert await keycloak_provider.list_users("org-other", include_roles=False) == []
    assert [u.username for u in await keycloak_provider.search_users("ALICE@", ACME)] == ["alice"]
    assert [u.username for u in await keycloak_provider.search_users("rche", ACME)] == ["alice"]
    assert len(await keycloak_provider.search_users("", ACME)) == 3
    defaulted = _provider(keycloak_provider.config, default_organization_id=ACME)
    listed = await defaulted.list_users(ACME, include_roles=False)
    assert {u.username for u in listed} == {"alice", "bob", "carol", "dave", "erin"}
    assert {u.organization_id for u in listed} == {ACME}
    # A page is one page of the realm, before the organisation is applied.
    assert len(await defaulted.list_users(ACME, offset=1, limit=2)) == 2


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
    # A realm role is global: erin's admin counts only where erin is at home.
    defaulted = _provider(keycloak_provider.config, default_organization_id=ACME)
    erin = await defaulted.get_user_by_email("erin@acme.test", ACME)
    assert erin is not None
    for organization in (ACME, "org-other"):
        assert (await gateway.check_permission(erin.id, "admin", organization)).value is False
    assert await defaulted.check_permission(erin.id, "admin", ACME) is True
    assert await defaulted.check_permission(erin.id, "admin", "org-other") is False


async def test_a_disabled_user_holds_no_permission(
    gateway: IAMGateway, keycloak_provider: KeycloakProvider, keycloak_server: KeycloakServer
) -> None:
    with keycloak_server.temporary_user(
        "grace", organization_id=ACME, realm_roles=("admin", "documents:read"), enabled=False
    ) as user_id:
        for enabled in (False, True, False):
            keycloak_server.admin_request(
                "PUT", f"/users/{user_id}", json={"enabled": enabled}
            ).raise_for_status()
            user = await gateway.get_user(user_id, ACME)
            assert user.is_ok and user.value.is_active is enabled
            roles = (await gateway.get_user_roles(user_id, ACME)).value
            permissions = (await gateway.get_user_permissions(user_id, ACME)).value
            if enabled:
                assert {"admin", "documents:read"} <= set(roles) == set(permissions)
            else:
                assert roles == permissions == []
            for permission in ("admin", "documents:read"):
                allowed = await gateway.check_permission(user_id, permission, ACME)
                assert allowed.value is enabled
        # Nor may a disabled administrator change anyone's roles.
        dave_id = await _user_id(keycloak_provider, "dave")
        with pytest.raises(PermissionDeniedError):
            await keycloak_provider.assign_role(dave_id, "viewer", ACME, user_id)
        assert await keycloak_provider.get_user_roles(dave_id, ACME) == []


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
    # carol names no organisation: one that defaults to hers finds her.
    elsewhere = _provider(keycloak_provider.config, default_organization_id="org-elsewhere")
    carol = await elsewhere.get_user_by_email("carol@elsewhere.test", "org-elsewhere")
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


class _PlatformAdministered(KeycloakProvider):
    """A realm whose one user ``platform_admin_id`` the application reads as a platform
    administrator (a realm maps none of its roles to that standing)."""

    platform_admin_id = ""

    async def _user(self, record: Any, organization_id: Any, user_id: Any = None) -> Any:
        user = await super()._user(record, organization_id, user_id)
        if user is not None and user.id == self.platform_admin_id:
            return user.model_copy(
                update={"metadata": {**user.metadata, "is_platform_admin": True}}
            )
        return user


async def test_a_platform_administrator_changes_roles_only_of_the_organisation_named(
    keycloak_config: KeycloakConfig, keycloak_server: KeycloakServer
) -> None:
    provider = _PlatformAdministered(keycloak_config)
    with (
        keycloak_server.temporary_user("pat-platform", organization_id=ACME) as caller,
        keycloak_server.temporary_user("olga-other", organization_id="org-other") as other,
    ):
        provider.platform_admin_id = caller
        for change in (provider.assign_role, provider.remove_role):
            for target in (other, "missing"):
                with pytest.raises(UserNotFoundError, match=f"^User {target} not found in"):
                    await change(target, "viewer", ACME, caller)
        assert "viewer" not in await provider.get_user_roles(other, "org-other")
        dave_id = await _user_id(provider, "dave")
        assert await provider.assign_role(dave_id, "viewer", ACME, caller) is True
        assert await provider.remove_role(dave_id, "viewer", ACME, caller) is True
    await provider.close()


@pytest.mark.parametrize("role", ["kavex-fleeting", "räumen-✓-角色"])
@pytest.mark.parametrize("operation", ["assign_role", "remove_role"])
async def test_a_role_deleted_while_it_is_changed_is_not_found(
    keycloak_provider: KeycloakProvider,
    keycloak_server: KeycloakServer,
    monkeypatch: pytest.MonkeyPatch,
    operation: str,
    role: str,
) -> None:
    """The realm's "Role not found" to the mapping's write is the caller's missing role, as
    when the look-up finds none: never an outage of the realm."""
    alice_id = await _user_id(keycloak_provider, "alice")
    dave_id = await _user_id(keycloak_provider, "dave")
    keycloak_server.admin_request("POST", "/roles", json={"name": role}).raise_for_status()
    looked_up = keycloak_provider._client.get_realm_role

    async def deleted_once_read(name: str) -> Any:
        found = await looked_up(name)
        if found is not None:
            # Another administrator deletes the role between the look-up and the write.
            keycloak_server.admin_request("DELETE", f"/roles-by-id/{found['id']}")
        return found

    monkeypatch.setattr(keycloak_provider._client, "get_realm_role", deleted_once_read)
    with pytest.raises(RoleNotFoundError, match=f"^Role not found in Keycloak: {role}$"):
        await getattr(keycloak_provider, operation)(dave_id, role, ACME, alice_id)
    assert role not in await keycloak_provider.get_user_roles(dave_id, ACME)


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


# -- an unreachable server --------------------------------------------------------------------

KEYCLOAK_ROADS: dict[str, Any] = {
    "validate_session": lambda p: p.validate_session("tok", ""),
    "validate_token": lambda p: p.validate_token("tok", ""),
    "authenticate": lambda p: p.authenticate(TokenCredentials(access_token="tok"), ""),
    "check_permission": lambda p: p.check_permission("u1", "admin", ""),
    "get_user_roles": lambda p: p.get_user_roles("u1", ""),
    "revoke_session": lambda p: p.revoke_session("tok", ""),
}


@pytest.mark.parametrize("road", KEYCLOAK_ROADS)
async def test_a_server_that_does_not_answer_is_an_outage_not_a_refusal(
    keycloak_config: KeycloakConfig, keycloak_provider: KeycloakProvider, road: str
) -> None:
    # While the server answers, a token it does not know is inactive: a refusal.
    if road in ("validate_session", "validate_token"):
        assert await KEYCLOAK_ROADS[road](keycloak_provider) is None
    closed = closed_port()
    unreachable = KeycloakProvider(
        keycloak_config.model_copy(update={"server_url": f"http://127.0.0.1:{closed}"})
    )
    with pytest.raises(ProviderUnavailableError) as raised:
        await KEYCLOAK_ROADS[road](unreachable)
    assert raised.value.provider == "keycloak"
    await unreachable.close()
