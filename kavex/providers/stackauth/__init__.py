"""Stack Auth as the gateway's identity back end: the provider, its HTTP client, settings and
mappers.

Needs httpx: ``pip install 'kavex[stackauth]'``. The agent classes are loaded on first use:
they keep agents in PostgreSQL and also need ``pip install 'kavex[stackauth,postgresql]'``.
"""

from typing import Any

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
from kavex.providers.stackauth.provider import StackAuthProvider

__all__ = [
    "StackAuthProvider",
    "StackAuthConfig",
    "StackAuthAccessType",
    "StackAuthClient",
    "StackAuthAgentMixin",
    "StackAuthAgentProvider",
    "map_stack_auth_user_to_user",
    "map_stack_auth_user_to_external_identity",
    "map_stack_auth_team_to_organization",
    "map_stack_auth_permission_to_role",
    "map_stack_auth_permission_to_permission",
    "create_auth_token_from_stack_auth",
]


def __getattr__(name: str) -> Any:
    # The agent classes build on the native agent store, whose libraries the "stackauth" extra
    # does not install; an application without agents never imports them.
    if name == "StackAuthAgentMixin":
        from kavex.providers.stackauth.agent_mixin import StackAuthAgentMixin

        return StackAuthAgentMixin
    if name == "StackAuthAgentProvider":
        from kavex.providers.stackauth.agent_provider import StackAuthAgentProvider

        return StackAuthAgentProvider
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
