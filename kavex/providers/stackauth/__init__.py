"""Stack Auth as the gateway's identity back end: its HTTP client, settings and mappers.

Needs httpx: ``pip install 'kavex[stackauth]'``.
"""

from kavex.providers.stackauth.client import StackAuthClient
from kavex.providers.stackauth.config import StackAuthAccessType, StackAuthConfig
from kavex.providers.stackauth.mappers import (
    create_auth_token_from_stack_auth,
    map_stack_auth_permission_to_permission,
    map_stack_auth_permission_to_role,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
)

__all__ = [
    "StackAuthConfig",
    "StackAuthAccessType",
    "StackAuthClient",
    "map_stack_auth_user_to_user",
    "map_stack_auth_user_to_external_identity",
    "map_stack_auth_team_to_organization",
    "map_stack_auth_permission_to_role",
    "map_stack_auth_permission_to_permission",
    "create_auth_token_from_stack_auth",
]
