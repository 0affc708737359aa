"""Token introspection, user information, the administrator token and the health check, on a
real Keycloak server."""

from __future__ import annotations

import logging

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.keycloak import KeycloakClient, KeycloakConfig
from tests.support.keycloak import PUBLIC_CLIENT_ID, KeycloakServer, client_log_lines


async def test_introspection_of_an_active_token_returns_the_whole_answer(
    keycloak_server: KeycloakServer, keycloak_client: KeycloakClient
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    answer = await keycloak_client.introspect_token(token)
    assert answer is not None
    assert answer["active"] is True
    assert answer["preferred_username"] == "alice"
    assert answer["organization_id"] == "org-acme"
    assert answer["client_id"] == keycloak_server.client_id
    assert sorted(answer["realm_access"]["roles"]) == ["admin", "documents:read", "member"]


async def test_introspection_of_a_revoked_token_is_none_logged_at_debug(
    keycloak_server: KeycloakServer,
    keycloak_client: KeycloakClient,
    caplog: pytest.LogCaptureFixture,
) -> None:
    token = keycloak_server.password_grant("bob")["access_token"]
    assert await keycloak_client.introspect_token(token) is not None
    keycloak_server.revoke(token)
    caplog.clear()
    assert await keycloak_client.introspect_token(token) is None
    # An ordinary answer, not a fault: nothing at WARNING or above.
    assert client_log_lines(caplog.records, logging.DEBUG) == ["Token is not active"]
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("token", ["", "not-a-token", "eyJhbGciOiJub25lIn0.e30."])
async def test_introspection_of_tokens_the_server_does_not_know(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture, token: str
) -> None:
    # Keycloak answers the last, a JWT of a form it never issues, with 400: about the token.
    assert await keycloak_client.introspect_token(token) is None
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("secret", ["", "wrong-secret-for-the-test"])
async def test_a_refused_client_is_named_once_per_cause(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    secret: str,
) -> None:
    # Without its secret (the client id then goes in the form) or with a wrong one, the
    # confidential client is refused: an outage, whatever the token; one ERROR naming it,
    # the repeats at DEBUG.
    token = keycloak_server.password_grant("alice")["access_token"]
    keycloak_config.client_secret = secret
    client = KeycloakClient(keycloak_config)
    for _ in range(3):
        with pytest.raises(ProviderUnavailableError) as raised:
            await client.introspect_token(token)
        assert raised.value.message == (
            "Keycloak refused Kavex's own credentials: POST /realms/kavex-test/protocol/"
            "openid-connect/token/introspect answered 401; check client_id and client_secret "
            "(client 'kavex-backend')"
        )
    errors = client_log_lines(caplog.records, logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(
        "Keycloak refused client 'kavex-backend' at the introspection endpoint (401 "
    )
    assert errors[0].endswith("check client_id and client_secret")
    assert len(client_log_lines(caplog.records, logging.DEBUG)) == 2
    assert "wrong-secret-for-the-test" not in " ".join(client_log_lines(caplog.records))
    # Another cause is reported again, at ERROR.
    keycloak_config.realm = "no-such-realm"
    with pytest.raises(ProviderUnavailableError, match="check server_url and realm"):
        await client.introspect_token(token)
    errors = client_log_lines(caplog.records, logging.ERROR)
    assert errors[1].startswith(
        "Keycloak refused client 'kavex-backend' at the introspection endpoint (404 "
    )


async def test_introspection_as_a_public_client_is_refused(
    keycloak_server: KeycloakServer, keycloak_config: KeycloakConfig
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    keycloak_config.client_id = PUBLIC_CLIENT_ID
    keycloak_config.client_secret = None
    with pytest.raises(ProviderUnavailableError, match="names a confidential client"):
        await KeycloakClient(keycloak_config).introspect_token(token)


async def test_userinfo_answers_the_claims_of_a_valid_token(
    keycloak_server: KeycloakServer, keycloak_client: KeycloakClient
) -> None:
    token = keycloak_server.password_grant("alice")["access_token"]
    answer = await keycloak_client.get_userinfo(token)
    assert answer is not None
    assert answer["email"] == "alice@acme.test"
    assert answer["organization_id"] == "org-acme"


async def test_userinfo_refuses_a_token_at_debug(
    keycloak_client: KeycloakClient, caplog: pytest.LogCaptureFixture
) -> None:
    assert await keycloak_client.get_userinfo("not-a-token") is None
    assert client_log_lines(caplog.records, logging.DEBUG) == ["Token validation failed: 401"]


async def test_userinfo_of_a_revoked_token_is_none(
    keycloak_server: KeycloakServer, keycloak_client: KeycloakClient
) -> None:
    token = keycloak_server.password_grant("bob")["access_token"]
    keycloak_server.revoke(token)
    assert await keycloak_client.get_userinfo(token) is None


async def test_the_admin_token_comes_from_the_master_realm(
    keycloak_client: KeycloakClient,
) -> None:
    token = await keycloak_client._get_admin_token()
    assert token is not None
    assert token.count(".") == 2


async def test_a_wrong_admin_password_is_an_outage_with_no_password_in_the_log(
    keycloak_config: KeycloakConfig, caplog: pytest.LogCaptureFixture
) -> None:
    keycloak_config.admin_password = "wrong-password-for-the-test"
    with pytest.raises(ProviderUnavailableError, match="check admin_username and admin_password"):
        await KeycloakClient(keycloak_config)._get_admin_token()
    errors = client_log_lines(caplog.records, logging.ERROR)
    assert len(errors) == 1
    assert errors[0].startswith(
        "Keycloak refused the administrator account 'kavex-admin' (admin token, 401 "
    )
    assert "wrong-password-for-the-test" not in errors[0]


async def test_health_check_reads_the_discovery_document(
    keycloak_client: KeycloakClient, keycloak_config: KeycloakConfig
) -> None:
    assert await keycloak_client.health_check() is True
    keycloak_config.realm = "no-such-realm"
    assert await keycloak_client.health_check() is False
