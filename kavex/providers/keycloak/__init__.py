"""The Keycloak provider and client: one realm's tokens, users, realm roles and agents.

Needs httpx: ``pip install 'kavex[keycloak]'``. The DPoP provider for Keycloak tokens is
imported from its own module, ``kavex.providers.keycloak.dpop``.
"""

from kavex.providers.keycloak.agent_mixin import KeycloakAgentMixin
from kavex.providers.keycloak.client import KeycloakClient
from kavex.providers.keycloak.config import KeycloakConfig
from kavex.providers.keycloak.mappers import (
    create_auth_token_from_keycloak,
    map_keycloak_admin_user_to_user,
    map_keycloak_introspection_to_user,
    map_keycloak_role_to_permission,
    map_keycloak_role_to_role,
    map_keycloak_user_to_external_identity,
    map_keycloak_userinfo_to_user,
)
from kavex.providers.keycloak.provider import KeycloakProvider

__all__ = [
    "KeycloakProvider",
    "KeycloakConfig",
    "KeycloakClient",
    "KeycloakAgentMixin",
    "map_keycloak_introspection_to_user",
    "map_keycloak_userinfo_to_user",
    "map_keycloak_admin_user_to_user",
    "map_keycloak_user_to_external_identity",
    "map_keycloak_role_to_role",
    "map_keycloak_role_to_permission",
    "create_auth_token_from_keycloak",
]
