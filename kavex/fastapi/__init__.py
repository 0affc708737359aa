"""FastAPI integration: request dependencies for users, roles, permissions, API keys, DPoP
proofs and delegation tokens, and the exception handlers that answer their refusals.

Needs FastAPI: ``pip install 'kavex[fastapi]'``.
"""

try:
    import fastapi  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "The FastAPI integration needs FastAPI; install it with: pip install 'kavex[fastapi]'"
    ) from exc

from kavex.fastapi.dependencies import (
    get_api_key_identity,
    get_api_key_identity_optional,
    get_current_agent,
    get_current_user,
    get_current_user_optional,
    get_default_organization_id,
    get_delegation_chain,
    get_delegation_token,
    get_iam_gateway,
    require_agent_scope,
    require_all_permissions,
    require_any_api_key_scope,
    require_any_role,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_client_key,
    require_delegation_chain,
    require_master_key,
    require_org_admin,
    require_org_member,
    require_organization_key,
    require_permission,
    require_personal_key,
    require_platform_admin,
    require_platform_key,
    require_resource_constraint,
    require_role,
    require_service_key,
    require_standard_role,
    require_user_key,
    set_iam_gateway,
)
from kavex.fastapi.dpop import get_api_key_identity_with_dpop, get_current_user_with_dpop
from kavex.fastapi.exception_handlers import add_exception_handlers

__all__ = [
    "get_iam_gateway",
    "set_iam_gateway",
    "get_default_organization_id",
    "add_exception_handlers",
    "get_current_user",
    "get_current_user_optional",
    "get_current_user_with_dpop",
    "get_api_key_identity_with_dpop",
    "require_permission",
    "require_all_permissions",
    "require_role",
    "require_any_role",
    "require_standard_role",
    "require_org_member",
    "require_org_admin",
    "require_platform_admin",
    "get_api_key_identity",
    "get_api_key_identity_optional",
    "require_api_key_scope",
    "require_any_api_key_scope",
    "require_api_key_tier",
    "require_api_key_tiers",
    "require_platform_key",
    "require_organization_key",
    "require_personal_key",
    "require_api_key",
    "get_current_agent",
    "get_delegation_chain",
    "get_delegation_token",
    "require_agent_scope",
    "require_delegation_chain",
    "require_resource_constraint",
    "require_master_key",
    "require_client_key",
    "require_user_key",
    "require_service_key",
]
