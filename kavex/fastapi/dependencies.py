"""FastAPI dependencies and guards over an ``IAMGateway``.

Two independent configurations: the module-level one registered with ``set_iam_gateway``
(read by the module-level dependencies and factories), and the application state's
``iam_gateway`` and ``default_organization_id`` (read by ``IAMDependencies`` and the DPoP
dependencies). Credentials come from request headers only, never from cookies, so the guards
carry no CSRF defence; an application that authenticates by cookie must add its own.

Dependencies refuse by raising the library's exceptions; ``add_exception_handlers`` turns them
into 401, 403, 429 and 500 answers, and a provider that cannot be reached into 503. The user
dependencies and guards of one request share one session check (see
``kavex.fastapi.session_check``).

Applications import them from here; they are written by kind, in the package's private
modules of the configurations (``_configuration``), users and sessions (``_users``), API keys
(``_api_keys``) and agents (``_agents``).
"""

from __future__ import annotations

from kavex.fastapi._agents import (
    get_current_agent,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    require_delegation_chain,
    require_resource_constraint,
)
from kavex.fastapi._api_keys import (
    get_api_key_identity,
    get_api_key_identity_optional,
    require_any_api_key_scope,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_client_key,
    require_master_key,
    require_organization_key,
    require_personal_key,
    require_platform_key,
    require_service_key,
    require_user_key,
)
from kavex.fastapi._configuration import (
    get_default_organization_id,
    get_gateway_from_request,
    get_iam_gateway,
    get_org_id_from_request,
    logger,
    reset_global_state,
    set_iam_gateway,
)
from kavex.fastapi._users import (
    IAMDependencies,
    get_current_user,
    get_current_user_optional,
    require_all_permissions,
    require_any_role,
    require_org_admin,
    require_org_member,
    require_permission,
    require_platform_admin,
    require_role,
    require_standard_role,
)

__all__ = [
    "IAMDependencies",
    "get_api_key_identity",
    "get_api_key_identity_optional",
    "get_current_agent",
    "get_current_user",
    "get_current_user_optional",
    "get_default_organization_id",
    "get_delegation_chain",
    "get_delegation_token",
    "get_gateway_from_request",
    "get_iam_gateway",
    "get_org_id_from_request",
    "logger",
    "require_agent_scope",
    "require_all_permissions",
    "require_any_api_key_scope",
    "require_any_role",
    "require_api_key",
    "require_api_key_scope",
    "require_api_key_tier",
    "require_api_key_tiers",
    "require_client_key",
    "require_delegation_chain",
    "require_master_key",
    "require_org_admin",
    "require_org_member",
    "require_organization_key",
    "require_permission",
    "require_personal_key",
    "require_platform_admin",
    "require_platform_key",
    "require_resource_constraint",
    "require_role",
    "require_service_key",
    "require_standard_role",
    "require_user_key",
    "reset_global_state",
    "set_iam_gateway",
]
