"""The package surface and its layer."""

from __future__ import annotations

import subprocess
import sys

import kavex.fastapi as package

EXPECTED = (
    "get_iam_gateway set_iam_gateway get_default_organization_id add_exception_handlers "
    "get_current_user get_current_user_optional get_current_user_with_dpop "
    "get_api_key_identity_with_dpop require_permission require_all_permissions require_role "
    "require_any_role require_standard_role require_org_member require_org_admin "
    "require_platform_admin get_api_key_identity get_api_key_identity_optional "
    "require_api_key_scope require_any_api_key_scope require_api_key_tier require_api_key_tiers "
    "require_platform_key require_organization_key require_personal_key require_api_key "
    "get_current_agent get_delegation_chain get_delegation_token require_agent_scope "
    "require_delegation_chain require_resource_constraint require_master_key require_client_key "
    "require_user_key require_service_key"
).split()


def test_exports() -> None:
    assert package.__all__ == EXPECTED
    assert all(callable(getattr(package, name)) for name in EXPECTED)
    for private in ("IAMDependencies", "reset_global_state", "get_gateway_from_request"):
        assert not hasattr(package, private)


def test_imports_no_provider() -> None:
    code = (
        "import sys, kavex.fastapi; "
        "print(sorted(m for m in sys.modules if m.startswith('kavex.providers')))"
    )
    found = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert found.stdout.strip() == "[]"
