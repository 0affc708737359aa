"""The same gateway on a Keycloak realm: users, sessions, roles and agents come from Keycloak."""

import os

from kavex.core.gateway import IAMGateway
from kavex.providers.keycloak import KeycloakConfig, KeycloakProvider
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider


def build_gateway() -> IAMGateway:
    config = KeycloakConfig(
        server_url=os.environ["KEYCLOAK_URL"],  # https://keycloak.example.com
        realm=os.environ["KEYCLOAK_REALM"],
        client_id=os.environ["KEYCLOAK_CLIENT_ID"],
        client_secret=os.environ["KEYCLOAK_CLIENT_SECRET"],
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
        secret_key=os.environ["KAVEX_SECRET_KEY"],  # signs delegation tokens
    )
