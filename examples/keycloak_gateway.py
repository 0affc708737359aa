"""The same gateway on a Keycloak realm: users, sessions, roles and agents come from Keycloak."""

import os

from examples.settings import setting
from kavex.core.gateway import IAMGateway
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider

PAGE = "keycloak.md"  # the documentation's page that sets the variables


def build_gateway() -> IAMGateway:
    config = KeycloakConfig(
        server_url=setting("KEYCLOAK_URL", PAGE),  # https://keycloak.example.com
        realm=setting("KEYCLOAK_REALM", PAGE),
        client_id=setting("KEYCLOAK_CLIENT_ID", PAGE),
        client_secret=setting("KEYCLOAK_CLIENT_SECRET", PAGE),
        admin_username=os.environ.get("KEYCLOAK_ADMIN_USERNAME"),  # for users, roles, agents
        admin_password=os.environ.get("KEYCLOAK_ADMIN_PASSWORD"),
    )
    provider = KeycloakProvider(config)
    return IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        organization_provider=provider,
        agent_provider=provider,
        dpop_provider=KeycloakDPoPProvider(config),
        secret_key=setting("KAVEX_SECRET_KEY", PAGE),  # signs delegation tokens
    )
