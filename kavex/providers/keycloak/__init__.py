"""The Keycloak client: configuration, the HTTP client of one realm, and the mappers.

Needs httpx: ``pip install 'kavex[keycloak]'``.
"""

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

__all__ = [
    "KeycloakClient",
    "KeycloakConfig",
    "create_auth_token_from_keycloak",
    "map_keycloak_admin_user_to_user",
    "map_keycloak_introspection_to_user",
    "map_keycloak_role_to_permission",
    "map_keycloak_role_to_role",
    "map_keycloak_user_to_external_identity",
    "map_keycloak_userinfo_to_user",
]
