"""The package root and the two core surfaces: export lists, identity, lazy loading, version."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import pytest

import kavex
import kavex.core
import kavex.core.types
from kavex.core import token_manager
from kavex.core.exceptions import KavexError

ROOT_EXPORTS = [
    "IAMGateway",
    "KavexError", "AuthenticationError", "InvalidCredentialsError", "InvalidTokenError",
    "AccountTemporarilyLockedError", "RateLimitExceededError", "AuthorizationError",
    "PermissionDeniedError", "UserNotFoundError", "UserAlreadyExistsError",
    "OrganizationNotFoundError", "OrganizationAlreadyExistsError", "RoleNotFoundError",
    "RoleAlreadyExistsError", "SystemRoleError", "PermissionNotFoundError",
    "PermissionAlreadyExistsError", "SystemPermissionError", "SessionError",
    "SessionExpiredError", "MFAError", "MFARequiredError", "MFAVerificationError",
    "ProviderError", "ProviderUnavailableError", "ConfigurationError", "JITProvisioningError",
    "IdentityAlreadyLinkedError", "ValidationError", "ApiKeyNotFoundError",
    "OrganizationInactiveError",
    "User", "Organization", "Role", "Permission", "AuthToken", "AuthMethod", "ExternalIdentity",
    "DPoPBoundToken", "DPoPConfig", "DPoPProofClaims", "AuthenticationResult", "Result", "Error",
    "ErrorCode", "MFAEnrollment", "MFAMethod", "ApiKey", "ApiKeyIdentity", "ApiKeyScope",
    "KeyBindingMode", "AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration",
    "PrincipalType", "DelegationScope", "DelegationLink", "DelegationChain", "TaskContext",
    "DelegationToken", "UserCredentials", "ThirdPartyIntegration",
    "AuditEvent", "AuditEventType", "AuditSeverity", "create_login_success_event",
    "create_login_error_event", "create_account_locked_event", "create_permission_denied_event",
    "create_agent_registered_event", "create_delegation_created_event",
    "create_delegation_denied_event", "create_resource_constraint_denied_event",
    "ResourceConstraintValidator", "string_equality_validator", "set_subset_validator",
    "numeric_lte_validator", "composite_validator", "identity_constraint_validator",
    "is_permitted", "scope_matches",
    "StandardRole", "ROLE_HIERARCHY", "get_implied_roles", "role_implies", "ProviderType",
    "StackAuthRoleMapping", "KeycloakRoleMapping", "STACKAUTH_TO_STANDARD",
    "KEYCLOAK_TO_STANDARD", "STANDARD_TO_STACKAUTH", "STANDARD_TO_KEYCLOAK", "PROVIDER_MAPPINGS",
    "get_standard_role_from_provider", "get_provider_roles",
    "PasswordHashAlgorithm",
    "AuthenticationProvider", "SessionProvider", "UserStoreProvider", "OrganizationProvider",
    "ApiKeyProvider", "ThirdPartyIntegrationProvider", "DPoPProvider", "AgentProvider",
    "PartnerRegistryProvider", "AuditHandler",
    "ConsoleAuditHandler", "CompositeAuditHandler", "CallbackAuditHandler",
    "OpenTelemetryAuditHandler",
    "AuditContext", "set_audit_context", "get_audit_context", "clear_audit_context",
    "CLEAR_PARTNER_FIELD", "SSOMode", "SSOUserProvisioning", "SSOPartner", "SSOPartnerCreate",
    "SSOPartnerUpdate", "PartnerRegistrationResult",
    "TokenManager", "TokenManagerConfig", "RefreshStrategy", "ManagedToken",
]  # fmt: skip

CORE_EXPORTS = [
    "IAMGateway", "AuditConfig",
    "KavexError", "AuthenticationError", "InvalidCredentialsError", "InvalidTokenError",
    "AccountTemporarilyLockedError", "RateLimitExceededError", "AuthorizationError",
    "PermissionDeniedError", "UserNotFoundError", "UserAlreadyExistsError",
    "OrganizationNotFoundError", "OrganizationAlreadyExistsError", "RoleNotFoundError",
    "RoleAlreadyExistsError", "SystemRoleError", "PermissionNotFoundError",
    "PermissionAlreadyExistsError", "SystemPermissionError", "SessionError",
    "SessionExpiredError", "MFAError", "MFARequiredError", "MFAVerificationError",
    "ProviderError", "ProviderUnavailableError", "ConfigurationError", "JITProvisioningError",
    "IdentityAlreadyLinkedError", "ValidationError", "NotSupportedError", "ApiKeyNotFoundError",
    "OrganizationInactiveError",
    "CryptoConfig", "ApiKeyHashAlgorithm", "EncryptionFailureMode", "PasswordHashAlgorithm",
    "VerificationResult", "VerificationSeverity", "ConfigIssue",
    "User", "Organization", "Role", "Permission", "AuthToken", "AuthMethod", "ExternalIdentity",
    "DPoPProofClaims", "DPoPConfig", "DPoPBoundToken",
    "Result", "AuthenticationResult", "Error", "ErrorCode",
    "MFAEnrollment", "MFAMethod",
    "ApiKey", "ApiKeyIdentity", "ApiKeyScope", "KeyBindingMode",
    "UserCredentials", "ThirdPartyIntegration",
    "AuditEvent", "AuditEventType", "AuditSeverity", "create_login_success_event",
    "create_login_error_event", "create_account_locked_event", "create_permission_denied_event",
    "create_agent_registered_event", "create_delegation_created_event",
    "create_delegation_denied_event", "create_resource_constraint_denied_event",
    "ResourceConstraintValidator", "string_equality_validator", "set_subset_validator",
    "numeric_lte_validator", "composite_validator", "identity_constraint_validator",
    "is_permitted", "scope_matches",
    "AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration",
    "PrincipalType", "DelegationScope", "DelegationLink", "DelegationChain", "TaskContext",
    "DelegationToken",
    "StandardRole", "ROLE_HIERARCHY", "get_implied_roles", "role_implies",
    "ProviderType", "StackAuthRoleMapping", "KeycloakRoleMapping", "STACKAUTH_TO_STANDARD",
    "KEYCLOAK_TO_STANDARD", "STANDARD_TO_STACKAUTH", "STANDARD_TO_KEYCLOAK", "PROVIDER_MAPPINGS",
    "get_standard_role_from_provider", "get_provider_roles",
    "AuthenticationProvider", "SessionProvider", "UserStoreProvider", "OrganizationProvider",
    "ApiKeyProvider", "ThirdPartyIntegrationProvider", "DPoPProvider", "AgentProvider",
    "PartnerRegistryProvider",
    "AuditHandler", "ConsoleAuditHandler", "CompositeAuditHandler", "CallbackAuditHandler",
    "OpenTelemetryAuditHandler",
    "AuditContext", "set_audit_context", "get_audit_context", "clear_audit_context",
    "CLEAR_PARTNER_FIELD", "SSOMode", "SSOUserProvisioning", "SSOPartner", "SSOPartnerCreate",
    "SSOPartnerUpdate", "PartnerRegistrationResult",
]  # fmt: skip

TYPES_EXPORTS = [
    "User", "Organization", "Role", "Permission", "StandardRole",
    "AuthToken", "AuthMethod", "ExternalIdentity", "SessionInfo",
    "DPoPProofClaims", "DPoPConfig", "DPoPBoundToken", "JWKDict", "DPoPRawClaims",
    "Result", "AuthenticationResult", "Error", "ErrorCode",
    "ApiKey", "ApiKeyIdentity", "ApiKeyScope", "ApiKeyTier", "KeyBindingMode", "KeyStorageMode",
    "AgentType", "AgentStatus", "AgentIdentity", "AgentRegistration",
    "PrincipalType", "DelegationScope", "DelegationLink", "DelegationChain", "TaskContext",
    "DelegationToken", "DelegationChainLinkDict", "DelegationJWTPayload", "ConstraintValue",
    "UserCredentials",
    "UserCreateInput", "UserUpdateInput", "OrganizationCreateInput", "OrganizationUpdateInput",
    "PasswordCredentials", "TokenCredentials", "Credentials",
    "SSOMode", "SSOUserProvisioning", "SSOPartner", "SSOPartnerCreate",
    "PartnerRegistrationResult",
    "ThirdPartyIntegration",
    "MFAEnrollment", "MFAMethod",
    "AuditEvent", "AuditEventType", "AuditSeverity", "create_login_success_event",
    "create_login_error_event", "create_account_locked_event", "create_permission_denied_event",
    "create_agent_registered_event", "create_delegation_created_event",
    "create_delegation_denied_event",
]  # fmt: skip


def star_import(package: str) -> set[str]:
    namespace: dict[str, object] = {}
    exec(f"from {package} import *", namespace)
    return set(namespace) - {"__builtins__"}


def test_the_root_exports_its_127_names_in_order() -> None:
    assert kavex.__all__ == ROOT_EXPORTS and len(ROOT_EXPORTS) == 127
    assert star_import("kavex") == set(ROOT_EXPORTS)


def test_the_core_exports_its_131_names_in_order() -> None:
    assert kavex.core.__all__ == CORE_EXPORTS and len(CORE_EXPORTS) == 131
    assert star_import("kavex.core") == set(CORE_EXPORTS)


def test_the_types_package_exports_its_63_names_in_order() -> None:
    assert kavex.core.types.__all__ == TYPES_EXPORTS and len(TYPES_EXPORTS) == 63
    assert star_import("kavex.core.types") == set(TYPES_EXPORTS)


def test_exported_names_are_the_defining_modules_own_objects() -> None:
    for name in ROOT_EXPORTS[:-4]:
        assert getattr(kavex, name) is getattr(kavex.core, name), name
    for name in ROOT_EXPORTS[-4:]:
        assert getattr(kavex, name) is getattr(token_manager, name), name
    for name in set(TYPES_EXPORTS) & set(CORE_EXPORTS):
        assert getattr(kavex.core.types, name) is getattr(kavex.core, name), name
    from kavex.core.roles.standard import StandardRole
    from kavex.core.types.user import User

    assert kavex.core.types.StandardRole is StandardRole and kavex.core.types.User is User


def test_the_root_binds_nothing_beyond_its_exports() -> None:
    # Sub-packages that this test run has imported are bound by the interpreter, not the root.
    own = {
        name
        for name, value in vars(kavex).items()
        if not (name.startswith("__") and name.endswith("__")) and not isinstance(value, ModuleType)
    }
    assert own - set(ROOT_EXPORTS) == {"_PackageNotFoundError", "_dist_version", "_resolve_version"}


@pytest.mark.parametrize(
    ("package", "absent", "present_in"),
    [
        (
            kavex,
            ["AuditConfig", "CryptoConfig", "NotSupportedError", "VerificationResult"],
            kavex.core,
        ),
        (kavex.core, ["SessionInfo", "UserCreateInput", "ApiKeyTier"], kavex.core.types),
        (
            kavex.core.types,
            ["SSOPartnerUpdate", "CLEAR_PARTNER_FIELD", "create_resource_constraint_denied_event"],
            kavex.core,
        ),
        (
            kavex.core,
            ["EncryptionAlgorithm", "IntegrationNotFoundError", "IntegrationAlreadyExistsError"],
            None,
        ),
        (kavex.core, ["FullstackProvider", "SupportsInitialize"], kavex.core.protocols),
    ],
)
def test_names_left_out_of_a_surface(
    package: object, absent: list[str], present_in: object
) -> None:
    for name in absent:
        assert not hasattr(package, name), name
        if present_in is not None:
            assert hasattr(present_in, name), name


def test_every_exported_exception_derives_from_kavex_error() -> None:
    exceptions = [
        getattr(kavex.core, n) for n in CORE_EXPORTS if n.endswith("Error") and n != "Error"
    ]
    assert len(exceptions) == 32
    assert all(issubclass(exc, KavexError) for exc in exceptions)


def test_the_api_key_error_is_one_class_from_every_path() -> None:
    from kavex.core.exceptions import ApiKeyNotFoundError
    from kavex.providers.native.mixins.api_key import ApiKeyNotFoundError as former_path

    assert kavex.ApiKeyNotFoundError is kavex.core.ApiKeyNotFoundError is ApiKeyNotFoundError
    assert former_path is ApiKeyNotFoundError


def loaded_after(statement: str) -> set[str]:
    """The kavex modules that a fresh interpreter has loaded after ``statement``."""
    script = (
        f"import json, sys\n{statement}\n"
        "print(json.dumps(sorted(m for m in sys.modules if m.split('.')[0] == 'kavex')))"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return set(json.loads(run.stdout))


def test_importing_the_root_loads_the_core_and_the_token_manager_only() -> None:
    loaded = loaded_after("import kavex")
    assert {
        "kavex.core",
        "kavex.core.gateway",
        "kavex.core.types.inputs",
        "kavex.core.token_manager",
    } <= loaded
    for lazy in (
        "kavex.core.config",
        "kavex.core.delegation_utils",
        "kavex.core.delegation.tokens",
        "kavex.core.delegation.principal_tokens",
        "kavex.providers",
        "kavex.dpop",
        "kavex.client",
        "kavex.utils",
    ):
        assert lazy not in loaded, lazy


def test_the_delegation_helpers_load_on_the_first_principal_token() -> None:
    loaded = loaded_after(
        "import kavex\n"
        "gateway = kavex.IAMGateway(api_key_provider=object(), secret_key='k' * 32)\n"
        "before = 'kavex.core.delegation.principal_tokens' in sys.modules\n"
        "assert not before and gateway.mint_principal_jwt('user-1').is_ok"
    )
    assert "kavex.core.delegation.principal_tokens" in loaded


@pytest.mark.parametrize("package", ["kavex.providers", "kavex.utils"])
def test_the_empty_packages_load_nothing_of_their_own(package: str) -> None:
    assert loaded_after(f"import {package}") - loaded_after("import kavex") == {package}


def test_utils_exports_nothing() -> None:
    import kavex.utils

    assert kavex.utils.__all__ == []


def distribution(root: Path, name: str, version: str) -> None:
    info = root / f"{name.replace('-', '_')}-{version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


@pytest.mark.parametrize(
    ("installed", "expected"),
    [
        ({"kavex-binary": "2.0.0"}, "2.0.0"),
        ({"kavex": "1.4.0", "kavex-binary": "2.0.0"}, "1.4.0"),
        ({}, "0.0.0+dev"),
    ],
)
def test_the_version_comes_from_the_installed_distribution(
    installed: dict[str, str], expected: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    for name, version in installed.items():
        distribution(tmp_path, name, version)
    monkeypatch.setattr(sys, "path", [str(tmp_path)])  # hide the real installation
    assert kavex._resolve_version() == expected


def test_the_package_version_is_read_once_at_import() -> None:
    from importlib.metadata import version

    assert kavex.__version__ == version("kavex")
