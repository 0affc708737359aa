"""The native provider: everything kept in its own PostgreSQL schema.

Build one ``NativeConfig`` with ``database_url`` (a PostgreSQL connection URL for the asyncpg
driver), ``secret_key`` and ``encryption_key`` (the Fernet key used for third-party
integrations), build one ``NativeProvider`` from it, and pass that same object to each
provider argument of ``IAMGateway``::

    provider = NativeProvider(
        NativeConfig(
            database_url="postgresql+asyncpg://user:password@localhost/app",
            secret_key=os.environ["KAVEX_SECRET_KEY"],
            encryption_key=os.environ["KAVEX_ENCRYPTION_KEY"],
        )
    )
    gateway = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        organization_provider=provider,
        third_party_provider=provider,
    )

The classes were formerly named ``PostgreSQL*`` and lived in ``kavex.providers.postgresql``;
that path still imports, with deprecation warnings for the former names.
"""

# First: a library of the extra that is missing ends the import here, in one line.
import kavex.providers.native.installed  # noqa: F401
from kavex.providers.native.agent_provider import NativeAgentProvider
from kavex.providers.native.api_key_provider import NativeApiKeyProvider
from kavex.providers.native.audit_handler import DatabaseAuditHandler
from kavex.providers.native.auth_provider import NativeAuthProvider
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mappers import (
    map_external_identity_model_to_external_identity,
    map_external_identity_to_model_dict,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from kavex.providers.native.mixins import (
    NativeAgentMixin,
    NativeApiKeyMixin,
    NativeAuditMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativePartnerRegistryMixin,
    NativeSessionMixin,
    NativeThirdPartyMixin,
    NativeUserStoreMixin,
)
from kavex.providers.native.mixins.api_key import ScopeInheritanceError, TierValidationError
from kavex.providers.native.models import (
    AgentModel,
    ApiKeyModel,
    AuditEventModel,
    Base,
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    SessionModel,
    SSOPartnerModel,
    ThirdPartyIntegrationModel,
    UserModel,
    UserOrganizationModel,
)
from kavex.providers.native.organization_provider import NativeOrganizationProvider
from kavex.providers.native.partner_registry_provider import NativePartnerRegistryProvider
from kavex.providers.native.provider import NativeProvider
from kavex.providers.native.third_party_provider import NativeThirdPartyProvider
from kavex.providers.native.user_store_provider import NativeUserStoreProvider

__all__ = [
    "NativeProvider",
    "NativeConfig",
    "NativeAgentProvider",
    "NativeApiKeyProvider",
    "NativePartnerRegistryProvider",
    "NativeAuthProvider",
    "NativeOrganizationProvider",
    "NativeThirdPartyProvider",
    "NativeUserStoreProvider",
    "ScopeInheritanceError",
    "TierValidationError",
    "Base",
    "UserModel",
    "ExternalIdentityModel",
    "LocalCredentialModel",
    "SessionModel",
    "ApiKeyModel",
    "ThirdPartyIntegrationModel",
    "OrganizationModel",
    "UserOrganizationModel",
    "AgentModel",
    "SSOPartnerModel",
    "AuditEventModel",
    "map_user_model_to_user",
    "map_external_identity_model_to_external_identity",
    "map_user_data_to_model_dict",
    "map_external_identity_to_model_dict",
    "NativeBaseMixin",
    "NativeAuthMixin",
    "NativeSessionMixin",
    "NativeUserStoreMixin",
    "NativeOrganizationMixin",
    "NativeApiKeyMixin",
    "NativeThirdPartyMixin",
    "NativeAgentMixin",
    "NativePartnerRegistryMixin",
    "NativeAuditMixin",
    "DatabaseAuditHandler",
]
