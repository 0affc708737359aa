"""The native package's export list: its names in order, each the defining module's object."""

from __future__ import annotations

import importlib
from typing import Any

import pytest

import kavex.providers.native as native
import kavex.providers.native.mixins as mixins
from kavex.core.types.api_key import ApiKeyTier
from kavex.providers.native.mixins import api_key
from tests.support.native_renames import RENAMED

NATIVE_EXPORTS = [
    "NativeProvider", "NativeConfig", "NativeAgentProvider", "NativeApiKeyProvider",
    "NativePartnerRegistryProvider", "NativeAuthProvider", "NativeOrganizationProvider",
    "NativeThirdPartyProvider", "NativeUserStoreProvider", "ScopeInheritanceError",
    "TierValidationError", "Base", "UserModel", "ExternalIdentityModel", "LocalCredentialModel",
    "SessionModel", "ApiKeyModel", "ThirdPartyIntegrationModel", "OrganizationModel",
    "UserOrganizationModel", "AgentModel", "SSOPartnerModel", "AuditEventModel",
    "map_user_model_to_user", "map_external_identity_model_to_external_identity",
    "map_user_data_to_model_dict", "map_external_identity_to_model_dict", "NativeBaseMixin",
    "NativeAuthMixin", "NativeSessionMixin", "NativeUserStoreMixin", "NativeOrganizationMixin",
    "NativeApiKeyMixin", "NativeThirdPartyMixin", "NativeAgentMixin",
    "NativePartnerRegistryMixin", "NativeAuditMixin", "DatabaseAuditHandler",
]  # fmt: skip
MIXIN_EXPORTS = [
    "NativeBaseMixin", "NativeAuthMixin", "NativeSessionMixin", "NativeUserStoreMixin",
    "NativeOrganizationMixin", "NativeApiKeyMixin", "NativeThirdPartyMixin", "NativeAgentMixin",
    "NativePartnerRegistryMixin", "NativeAuditMixin", "ScopeInheritanceError",
    "TierValidationError",
]  # fmt: skip
# Where each exported name is defined, below the native package.
DEFINED_IN = {
    "NativeProvider": "provider",
    "NativeConfig": "config",
    "NativeAgentProvider": "agent_provider",
    "NativeApiKeyProvider": "api_key_provider",
    "NativePartnerRegistryProvider": "partner_registry_provider",
    "NativeAuthProvider": "auth_provider",
    "NativeOrganizationProvider": "organization_provider",
    "NativeThirdPartyProvider": "third_party_provider",
    "NativeUserStoreProvider": "user_store_provider",
    "ScopeInheritanceError": "mixins.api_key",
    "TierValidationError": "mixins.api_key",
    **{name: "models" for name in NATIVE_EXPORTS[11:23]},
    **{name: "mappers" for name in NATIVE_EXPORTS[23:27]},
    "NativeBaseMixin": "mixins.base",
    "NativeAuthMixin": "mixins.auth",
    "NativeSessionMixin": "mixins.session",
    "NativeUserStoreMixin": "mixins.user_store",
    "NativeOrganizationMixin": "mixins.organization",
    "NativeApiKeyMixin": "mixins.api_key",
    "NativeThirdPartyMixin": "mixins.third_party",
    "NativeAgentMixin": "mixins.agent",
    "NativePartnerRegistryMixin": "mixins.partner_registry",
    "NativeAuditMixin": "mixins.audit",
    "DatabaseAuditHandler": "audit_handler",
}


@pytest.mark.parametrize(
    ("package", "expected"), [(native, NATIVE_EXPORTS), (mixins, MIXIN_EXPORTS)]
)
def test_a_star_import_binds_exactly_the_export_list(package: Any, expected: list[str]) -> None:
    assert package.__all__ == expected
    namespace: dict[str, object] = {}
    exec(f"from {package.__name__} import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(expected)


@pytest.mark.parametrize("name", NATIVE_EXPORTS)
def test_every_export_is_the_object_its_module_defines(name: str) -> None:
    module = importlib.import_module(f"kavex.providers.native.{DEFINED_IN[name]}")
    assert getattr(native, name) is getattr(module, name)
    if name in MIXIN_EXPORTS:
        assert getattr(mixins, name) is getattr(module, name)


def test_an_api_key_error_is_caught_through_every_path() -> None:
    with pytest.raises(native.ScopeInheritanceError):
        raise api_key.ScopeInheritanceError(["docs:write"])
    with pytest.raises(mixins.TierValidationError):
        raise native.TierValidationError(ApiKeyTier.PERSONAL, "refused")


@pytest.mark.parametrize("former", list(RENAMED))
def test_the_native_packages_hold_no_former_name(former: str) -> None:
    assert not hasattr(native, former)
    assert not hasattr(mixins, former)
