from __future__ import annotations

import subprocess
import sys
from importlib import import_module

import pytest
from django.apps import apps

import kavex.django
from kavex.django.apps import KavexConfig

EXPORTS = {
    "kavex.django.conf": [
        "KavexSettings",
        "get_settings",
        "reload_settings",
        "set_iam_gateway",
        "get_iam_gateway",
        "get_default_organization_id",
        "resolve_organization_id",
    ],
    "kavex.django.backends": ["KavexBackend", "KavexTokenBackend"],
    "kavex.django.middleware": [
        "KavexAuthenticationMiddleware",
        "KavexOrganizationMiddleware",
        "KavexAPIKeyMiddleware",
        "KavexRequireAuthenticationMiddleware",
    ],
    "kavex.django.agent_middleware": ["KavexAgentMiddleware"],
    "kavex.django.decorators": [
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
    ],
    "kavex.django.agent_decorators": [
        "require_agent_scope",
        "require_delegation_chain",
        "require_agent_type",
        "require_resource_constraint",
    ],
    "kavex.django.mixins": [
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
    ],
    "kavex.django.user_sync": [
        "UserSynchronizer",
        "get_user_synchronizer",
        "reset_user_synchronizer",
    ],
    "kavex.django.utils": [
        "run_sync",
        "run_on_bridge",
        "extract_token_from_request",
        "extract_organization_id_from_request",
        "extract_api_key_from_request",
    ],
}


def test_the_package_exports_its_modules_own_objects_in_order() -> None:
    assert len(kavex.django.__all__) == 49
    assert kavex.django.__all__ == [name for names in EXPORTS.values() for name in names]
    for module, names in EXPORTS.items():
        for name in names:
            assert getattr(kavex.django, name) is getattr(import_module(module), name)
    namespace: dict[str, object] = {}
    exec("from kavex.django import *", namespace)
    assert sorted(set(namespace) - {"__builtins__"}) == sorted(kavex.django.__all__)


def test_package_attributes() -> None:
    assert kavex.django.__version__ == "0.1.0"
    assert kavex.django.default_app_config == "kavex.django.apps.KavexConfig"
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        kavex.django.nothing  # noqa: B018


def test_the_application_is_installed_and_its_ready_reads_nothing() -> None:
    config = apps.get_app_config("kavex_django")
    assert isinstance(config, KavexConfig)
    assert (config.name, config.verbose_name, config.default_auto_field) == (
        "kavex.django",
        "Kavex Django Integration",
        "django.db.models.BigAutoField",
    )
    from django.test import override_settings

    with override_settings(KAVEX=["not", "a", "mapping"]):
        config.ready()


def test_django_starts_with_the_application_and_imports_no_optional_module() -> None:
    # A fresh interpreter: Django imports the package while its app registry is populating.
    script = (
        "import sys, django; from django.conf import settings; "
        "settings.configure(INSTALLED_APPS=['django.contrib.contenttypes', "
        "'django.contrib.auth', 'kavex.django']); django.setup(); "
        "from kavex.django import KavexBackend, get_iam_gateway; "
        "from kavex.core.exceptions import ConfigurationError\n"
        "try:\n    get_iam_gateway()\nexcept ConfigurationError:\n    pass\n"
        "else:\n    raise SystemExit('a gateway was registered')\n"
        "loaded = [m for m in ('kavex.django.exceptions', 'kavex.django.drf', "
        "'kavex.django.testing') if m in sys.modules]\n"
        "raise SystemExit(f'loaded {loaded}' if loaded else 0)"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr + done.stdout
