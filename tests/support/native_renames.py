"""The former names of the native provider's classes and mixins, each with its canonical name."""

from __future__ import annotations

RENAMED: dict[str, str] = {
    "PostgreSQLProvider": "NativeProvider",
    "PostgreSQLConfig": "NativeConfig",
    "PostgreSQLAuthProvider": "NativeAuthProvider",
    "PostgreSQLApiKeyProvider": "NativeApiKeyProvider",
    "PostgreSQLUserStoreProvider": "NativeUserStoreProvider",
    "PostgreSQLOrganizationProvider": "NativeOrganizationProvider",
    "PostgreSQLThirdPartyProvider": "NativeThirdPartyProvider",
    "PostgreSQLAgentProvider": "NativeAgentProvider",
    "PostgreSQLPartnerRegistryProvider": "NativePartnerRegistryProvider",
    "PostgreSQLBaseMixin": "NativeBaseMixin",
    "PostgreSQLAuthMixin": "NativeAuthMixin",
    "PostgreSQLSessionMixin": "NativeSessionMixin",
    "PostgreSQLUserStoreMixin": "NativeUserStoreMixin",
    "PostgreSQLOrganizationMixin": "NativeOrganizationMixin",
    "PostgreSQLApiKeyMixin": "NativeApiKeyMixin",
    "PostgreSQLThirdPartyMixin": "NativeThirdPartyMixin",
    "PostgreSQLAgentMixin": "NativeAgentMixin",
    "PostgreSQLPartnerRegistryMixin": "NativePartnerRegistryMixin",
    "PostgreSQLAuditMixin": "NativeAuditMixin",
}
# The mixins: the last ten rows.
RENAMED_MIXINS = dict(list(RENAMED.items())[9:])
