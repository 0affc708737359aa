"""The documented Keycloak gateway, built from its settings alone, on the run's real server."""

from __future__ import annotations

import pytest

from examples import keycloak_gateway
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import SECRET_KEY, KeycloakServer


async def test_the_keycloak_gateway(
    keycloak_server: KeycloakServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    for name, value in {
        "KEYCLOAK_URL": keycloak_server.base_url,
        "KEYCLOAK_REALM": keycloak_server.realm,
        "KEYCLOAK_CLIENT_ID": keycloak_server.client_id,
        "KEYCLOAK_CLIENT_SECRET": keycloak_server.client_secret,
        "KEYCLOAK_ADMIN_USERNAME": keycloak_server.admin_username,
        "KEYCLOAK_ADMIN_PASSWORD": keycloak_server.admin_password,
        "KAVEX_SECRET_KEY": SECRET_KEY,
    }.items():
        monkeypatch.setenv(name, value)
    gateway = keycloak_gateway.build_gateway()
    try:
        assert isinstance(gateway.dpop_provider, KeycloakDPoPProvider)
        token = keycloak_server.password_grant("alice")["access_token"]
        session = await gateway.validate_session(token, "org-acme")
        assert session.is_ok, session.error
        assert session.value.username == "alice"
        assert gateway.mint_principal_jwt(session.value.id).is_ok
    finally:
        await gateway.close()
