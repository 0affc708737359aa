"""The data records, enumerations, type aliases and audit event factories of Kavex."""

from kavex.core.roles.standard import StandardRole
from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from kavex.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyScope,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)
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
)
from kavex.core.types.auth import AuthMethod, AuthToken, ExternalIdentity, SessionInfo
from kavex.core.types.credentials import UserCredentials
from kavex.core.types.delegation import (
    ConstraintValue,
    DelegationChain,
    DelegationChainLinkDict,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)
from kavex.core.types.dpop import (
    DPoPBoundToken,
    DPoPConfig,
    DPoPProofClaims,
    DPoPRawClaims,
    JWKDict,
)
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.mfa import MFAEnrollment, MFAMethod
from kavex.core.types.organization import Organization
from kavex.core.types.permission import Permission
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result
from kavex.core.types.role import Role
from kavex.core.types.sso import (
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOUserProvisioning,
)
from kavex.core.types.third_party import ThirdPartyIntegration
from kavex.core.types.user import User

__all__ = [
    # Identity records
    "User",
    "Organization",
    "Role",
    "Permission",
    "StandardRole",
    # Authentication
    "AuthToken",
    "AuthMethod",
    "ExternalIdentity",
    "SessionInfo",
    # DPoP
    "DPoPProofClaims",
    "DPoPConfig",
    "DPoPBoundToken",
    "JWKDict",
    "DPoPRawClaims",
    # Outcomes
    "Result",
    "AuthenticationResult",
    "Error",
    "ErrorCode",
    # API keys
    "ApiKey",
    "ApiKeyIdentity",
    "ApiKeyScope",
    "ApiKeyTier",
    "KeyBindingMode",
    "KeyStorageMode",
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
    "DelegationChainLinkDict",
    "DelegationJWTPayload",
    "ConstraintValue",
    # Stored credentials
    "UserCredentials",
    # User and organisation inputs
    "UserCreateInput",
    "UserUpdateInput",
    "OrganizationCreateInput",
    "OrganizationUpdateInput",
    # Login credentials
    "PasswordCredentials",
    "TokenCredentials",
    "Credentials",
    # SSO partners
    "SSOMode",
    "SSOUserProvisioning",
    "SSOPartner",
    "SSOPartnerCreate",
    "PartnerRegistrationResult",
    # Integrations
    "ThirdPartyIntegration",
    # MFA
    "MFAEnrollment",
    "MFAMethod",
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
]
