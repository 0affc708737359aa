"""The native provider's base and capability mixins.

Any selection composes into one provider class, the base first, because every mixin keeps
these rules: only ``NativeBaseMixin`` defines an initialiser; no mixin has a base class of its
own; a capability mixin uses of the base only ``config``, ``_session_factory``, the engine
(for the single-statement hot reads), ``_ensure_tables``, ``_get_hasher`` and
``_get_encryption_backend``, and keeps its own state in attributes of its own; and it reaches
another capability only through that capability's public operations on the same object, or
through a hook that may answer none (``_get_organization_provider``). A read that stands for
several capabilities' operations at once (the user store's ``read_chain_state``) is taken only
while each of them is still the library's own on the provider at hand, whatever class an
application adds before, after or below these (``kavex.core.method_overrides.stands_for``).
"""

from kavex.providers.native.mixins.agent import NativeAgentMixin
from kavex.providers.native.mixins.api_key import (
    NativeApiKeyMixin,
    ScopeInheritanceError,
    TierValidationError,
)
from kavex.providers.native.mixins.audit import NativeAuditMixin
from kavex.providers.native.mixins.auth import NativeAuthMixin
from kavex.providers.native.mixins.base import NativeBaseMixin
from kavex.providers.native.mixins.organization import NativeOrganizationMixin
from kavex.providers.native.mixins.partner_registry import NativePartnerRegistryMixin
from kavex.providers.native.mixins.session import NativeSessionMixin
from kavex.providers.native.mixins.third_party import NativeThirdPartyMixin
from kavex.providers.native.mixins.user_store import NativeUserStoreMixin

__all__ = [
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
    "ScopeInheritanceError",
    "TierValidationError",
]
