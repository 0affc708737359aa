"""The framework-agnostic core of Kavex: gateway, exceptions, records, protocols and roles.

Typical use::

    from kavex.core import IAMGateway, StandardRole, User

    gateway = IAMGateway.from_fullstack_provider(provider)
    result = await gateway.validate_session(access_token, organization_id)
    if result.is_ok:
        user: User = result.value
        is_admin = user.has_standard_role(StandardRole.ORG_ADMIN)
"""

from kavex.core.audit_context import (
    AuditContext,
    clear_audit_context,
    get_audit_context,
    set_audit_context,
)
from kavex.core.audit_handlers import (
    CallbackAuditHandler,
    CompositeAuditHandler,
    ConsoleAuditHandler,
    OpenTelemetryAuditHandler,
)
from kavex.core.constraint_validators import (
    ResourceConstraintValidator,
    composite_validator,
    identity_constraint_validator,
    numeric_lte_validator,
    set_subset_validator,
    string_equality_validator,
)
from kavex.core.crypto_config import (
    ApiKeyHashAlgorithm,
    CryptoConfig,
    EncryptionFailureMode,
    PasswordHashAlgorithm,
)
from kavex.core.exceptions import (
    AccountTemporarilyLockedError,
    ApiKeyNotFoundError,
    AuthenticationError,
    AuthorizationError,
    ConfigurationError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    InvalidTokenError,
    JITProvisioningError,
    KavexError,
    MFAError,
    MFARequiredError,
    MFAVerificationError,
    NotSupportedError,
    OrganizationAlreadyExistsError,
    OrganizationInactiveError,
    OrganizationNotFoundError,
    PermissionAlreadyExistsError,
    PermissionDeniedError,
    PermissionNotFoundError,
    ProviderError,
    ProviderUnavailableError,
    RateLimitExceededError,
    RoleAlreadyExistsError,
    RoleNotFoundError,
    SessionError,
    SessionExpiredError,
    SystemPermissionError,
    SystemRoleError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.protocols.agent import AgentProvider
from kavex.core.protocols.api_key import ApiKeyProvider
from kavex.core.protocols.audit import AuditHandler
from kavex.core.protocols.authentication import AuthenticationProvider
from kavex.core.protocols.dpop import DPoPProvider
from kavex.core.protocols.organization import OrganizationProvider
from kavex.core.protocols.partner_registry import PartnerRegistryProvider
from kavex.core.protocols.session import SessionProvider
from kavex.core.protocols.third_party import ThirdPartyIntegrationProvider
from kavex.core.protocols.user_store import UserStoreProvider
from kavex.core.roles.mappings import (
    KEYCLOAK_TO_STANDARD,
    PROVIDER_MAPPINGS,
    STACKAUTH_TO_STANDARD,
    STANDARD_TO_KEYCLOAK,
    STANDARD_TO_STACKAUTH,
    KeycloakRoleMapping,
    ProviderType,
    StackAuthRoleMapping,
    get_provider_roles,
    get_standard_role_from_provider,
)
from kavex.core.roles.standard import (
    ROLE_HIERARCHY,
    StandardRole,
    get_implied_roles,
    role_implies,
)
from kavex.core.scope_utils import is_permitted, scope_matches
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from kavex.core.types.api_key import ApiKey, ApiKeyIdentity, ApiKeyScope, KeyBindingMode
from kavex.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_account_locked_event,
    create_agent_registered_event,
    create_delegation_created_event,
    create_delegation_denied_event,
    create_login_error_event,
    create_login_success_event,
    create_permission_denied_event,
    create_resource_constraint_denied_event,
)
from kavex.core.types.auth import AuthMethod, AuthToken, ExternalIdentity
from kavex.core.types.credentials import UserCredentials
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.dpop import DPoPBoundToken, DPoPConfig, DPoPProofClaims
from kavex.core.types.mfa import MFAEnrollment, MFAMethod
from kavex.core.types.organization import Organization
from kavex.core.types.permission import Permission
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result
from kavex.core.types.role import Role
from kavex.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
    SSOUserProvisioning,
)
from kavex.core.types.third_party import ThirdPartyIntegration
from kavex.core.types.user import User
from kavex.core.verification import ConfigIssue, VerificationResult, VerificationSeverity

__all__ = [
    # Gateway
    "IAMGateway",
    "AuditConfig",
    # Exceptions
    "KavexError",
    "AuthenticationError",
    "InvalidCredentialsError",
    "InvalidTokenError",
    "AccountTemporarilyLockedError",
    "RateLimitExceededError",
    "AuthorizationError",
    "PermissionDeniedError",
    "UserNotFoundError",
    "UserAlreadyExistsError",
    "OrganizationNotFoundError",
    "OrganizationAlreadyExistsError",
    "RoleNotFoundError",
    "RoleAlreadyExistsError",
    "SystemRoleError",
    "PermissionNotFoundError",
    "PermissionAlreadyExistsError",
    "SystemPermissionError",
    "SessionError",
    "SessionExpiredError",
    "MFAError",
    "MFARequiredError",
    "MFAVerificationError",
    "ProviderError",
    "ProviderUnavailableError",
    "ConfigurationError",
    "JITProvisioningError",
    "IdentityAlreadyLinkedError",
    "ValidationError",
    "NotSupportedError",
    "ApiKeyNotFoundError",
    "OrganizationInactiveError",
    # Cryptography configuration
    "CryptoConfig",
    "ApiKeyHashAlgorithm",
    "EncryptionFailureMode",
    "PasswordHashAlgorithm",
    # Configuration verification
    "VerificationResult",
    "VerificationSeverity",
    "ConfigIssue",
    # Identity records
    "User",
    "Organization",
    "Role",
    "Permission",
    "AuthToken",
    "AuthMethod",
    "ExternalIdentity",
    # DPoP records
    "DPoPProofClaims",
    "DPoPConfig",
    "DPoPBoundToken",
    # Outcomes
    "Result",
    "AuthenticationResult",
    "Error",
    "ErrorCode",
    # MFA
    "MFAEnrollment",
    "MFAMethod",
    # API keys
    "ApiKey",
    "ApiKeyIdentity",
    "ApiKeyScope",
    "KeyBindingMode",
    # Stored credentials and integrations
    "UserCredentials",
    "ThirdPartyIntegration",
    # Audit records and factories
    "AuditEvent",
    "AuditEventType",
    "AuditSeverity",
    "create_login_success_event",
    "create_login_error_event",
    "create_account_locked_event",
    "create_permission_denied_event",
    "create_agent_registered_event",
    "create_delegation_created_event",
    "create_delegation_denied_event",
    "create_resource_constraint_denied_event",
    # Resource constraint validators
    "ResourceConstraintValidator",
    "string_equality_validator",
    "set_subset_validator",
    "numeric_lte_validator",
    "composite_validator",
    "identity_constraint_validator",
    # Scope matching
    "is_permitted",
    "scope_matches",
    # Agents
    "AgentType",
    "AgentStatus",
    "AgentIdentity",
    "AgentRegistration",
    # Delegation
    "PrincipalType",
    "DelegationScope",
    "DelegationLink",
    "DelegationChain",
    "TaskContext",
    "DelegationToken",
    # Standard roles
    "StandardRole",
    "ROLE_HIERARCHY",
    "get_implied_roles",
    "role_implies",
    # Provider role mappings
    "ProviderType",
    "StackAuthRoleMapping",
    "KeycloakRoleMapping",
    "STACKAUTH_TO_STANDARD",
    "KEYCLOAK_TO_STANDARD",
    "STANDARD_TO_STACKAUTH",
    "STANDARD_TO_KEYCLOAK",
    "PROVIDER_MAPPINGS",
    "get_standard_role_from_provider",
    "get_provider_roles",
    # Provider protocols
    "AuthenticationProvider",
    "SessionProvider",
    "UserStoreProvider",
    "OrganizationProvider",
    "ApiKeyProvider",
    "ThirdPartyIntegrationProvider",
    "DPoPProvider",
    "AgentProvider",
    "PartnerRegistryProvider",
    # Audit handlers
    "AuditHandler",
    "ConsoleAuditHandler",
    "CompositeAuditHandler",
    "CallbackAuditHandler",
    "OpenTelemetryAuditHandler",
    # Audit context
    "AuditContext",
    "set_audit_context",
    "get_audit_context",
    "clear_audit_context",
    # SSO partners
    "CLEAR_PARTNER_FIELD",
    "SSOMode",
    "SSOUserProvisioning",
    "SSOPartner",
    "SSOPartnerCreate",
    "SSOPartnerUpdate",
    "PartnerRegistrationResult",
]
