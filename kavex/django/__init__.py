"""The Django integration: settings and gateway registry, middleware, authentication backends,
view decorators and mixins, agent delegation, user synchronisation and request helpers.

Names load on first access: Django imports this package while its application registry is
still being populated, before the backends module (which needs Django's auth models) can load.
"""

from __future__ import annotations

from importlib import import_module
from typing import Any

_EXPORTS: dict[str, tuple[str, ...]] = {
    "kavex.django.conf": (
        "KavexSettings",
        "get_settings",
        "reload_settings",
        "set_iam_gateway",
        "get_iam_gateway",
        "get_default_organization_id",
        "resolve_organization_id",
    ),
    "kavex.django.backends": ("KavexBackend", "KavexTokenBackend"),
    "kavex.django.middleware": (
        "KavexAuthenticationMiddleware",
        "KavexOrganizationMiddleware",
        "KavexAPIKeyMiddleware",
        "KavexRequireAuthenticationMiddleware",
    ),
    "kavex.django.agent_middleware": ("KavexAgentMiddleware",),
    "kavex.django.decorators": (
        "kavex_login_required",
        "require_permission",
        "require_all_permissions",
        "require_role",
        "require_any_role",
        "require_standard_role",
        "require_org_admin",
        "require_org_member",
        "require_platform_admin",
        "require_api_key_scope",
    ),
    "kavex.django.agent_decorators": (
        "require_agent_scope",
        "require_delegation_chain",
        "require_agent_type",
        "require_resource_constraint",
    ),
    "kavex.django.mixins": (
        "KavexLoginRequiredMixin",
        "PermissionRequiredMixin",
        "AllPermissionsRequiredMixin",
        "RoleRequiredMixin",
        "AnyRoleRequiredMixin",
        "StandardRoleRequiredMixin",
        "OrgAdminRequiredMixin",
        "OrgMemberRequiredMixin",
        "PlatformAdminRequiredMixin",
        "APIKeyRequiredMixin",
        "APIKeyScopeRequiredMixin",
        "AgentScopeRequiredMixin",
        "DelegationChainRequiredMixin",
    ),
    "kavex.django.user_sync": (
        "UserSynchronizer",
        "get_user_synchronizer",
        "reset_user_synchronizer",
    ),
    "kavex.django.utils": (
        "run_sync",
        "run_on_bridge",
        "extract_token_from_request",
        "extract_organization_id_from_request",
        "extract_api_key_from_request",
    ),
}
_MODULE_OF = {name: module for module, names in _EXPORTS.items() for name in names}

__all__ = [name for names in _EXPORTS.values() for name in names]
__version__ = "0.1.0"
default_app_config = "kavex.django.apps.KavexConfig"


def __getattr__(name: str) -> Any:
    module = _MODULE_OF.get(name)
    if module is None:
        raise AttributeError(f"module 'kavex.django' has no attribute {name!r}")
    value = getattr(import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
