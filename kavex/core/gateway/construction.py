"""The gateway's shared state: its nine typed provider slots, the settings given to its
constructor, the check that it serves something, which of its slots share one store (fixed
here, once), and the helpers every section uses."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from kavex.core.exceptions import ConfigurationError
from kavex.core.gateway.audit import AuditConfig, build_audit_handlers, emit_audit_event
from kavex.core.gateway.password_races import PasswordRaces
from kavex.core.method_overrides import stands_for
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY, is_development_environment
from kavex.core.types.audit import AuditEvent

if TYPE_CHECKING:
    from kavex.core.delegation.constraints import ResourceConstraintValidator
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.api_key import ApiKeyProvider
    from kavex.core.protocols.authentication import AuthenticationProvider
    from kavex.core.protocols.capabilities import SupportsSponsorLookup
    from kavex.core.protocols.dpop import DPoPProvider
    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.core.protocols.partner_registry import PartnerRegistryProvider
    from kavex.core.protocols.session import SessionProvider
    from kavex.core.protocols.third_party import ThirdPartyIntegrationProvider
    from kavex.core.protocols.user_store import UserStoreProvider

_ERR_NO_PROVIDER = (
    "At least one provider must be configured: auth_provider, user_store, api_key_provider, "
    "agent_provider, or partner_registry"
)
_ERR_JIT_NEEDS_USER_STORE = "user_store must be configured when JIT provisioning is enabled"
_ERR_NO_SECRET_KEY = (
    "No secret_key configured. Provide secret_key to IAMGateway, or use a session/agent "
    "provider whose config exposes secret_key."
)
_ERR_DEV_SECRET_KEY = (
    "The built-in development secret_key cannot sign delegation tokens, principal tokens or "
    "MFA challenges outside development. Provide your own secure random secret_key (at least "
    "32 characters) to IAMGateway or to the provider configuration; for local development set "
    "ENV=development (or ENVIRONMENT=development)."
)


class _GatewayBase:
    """The state and slot helpers the gateway's sections share."""

    def __init__(
        self,
        auth_provider: AuthenticationProvider | None = None,
        user_store: UserStoreProvider | None = None,
        session_provider: SessionProvider | None = None,
        organization_provider: OrganizationProvider | None = None,
        api_key_provider: ApiKeyProvider | None = None,
        third_party_provider: ThirdPartyIntegrationProvider | None = None,
        dpop_provider: DPoPProvider | None = None,
        agent_provider: AgentProvider | None = None,
        partner_registry: PartnerRegistryProvider | None = None,
        enable_jit_provisioning: bool = False,
        audit_config: AuditConfig | None = None,
        secret_key: str | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> None:
        self._auth_provider = auth_provider
        self._user_store = user_store
        self._session_provider = session_provider
        self._organization_provider = organization_provider
        self._api_key_provider = api_key_provider
        self._third_party_provider = third_party_provider
        self._dpop_provider = dpop_provider
        self._agent_provider = agent_provider
        self._partner_registry = partner_registry
        self._enable_jit_provisioning = enable_jit_provisioning
        self._audit_handlers = build_audit_handlers(audit_config, _distinct(self._slots()))
        self._secret_key = secret_key
        self._resource_constraint_validator = resource_constraint_validator
        # The password changes made here that a login opening a plain session may race.
        self._password_races = PasswordRaces()
        self._validate_configuration()
        self._find_shared_stores()

    def _slots(self) -> tuple[Any, ...]:
        """The nine slot values in slot order."""
        return (
            self._auth_provider,
            self._user_store,
            self._session_provider,
            self._organization_provider,
            self._api_key_provider,
            self._third_party_provider,
            self._dpop_provider,
            self._agent_provider,
            self._partner_registry,
        )

    def _find_shared_stores(self) -> None:
        """Which slots share one store, fixed when the gateway is built: the roads that need
        it are asked at each call (``kavex.core.protocols.capabilities.takes_road``)."""
        from kavex.core.protocols.capabilities import SupportsHealthCheck, SupportsSponsorLookup

        sessions, users = self._session_provider, self._user_store
        # The permissions come with the session only where the sessions' store holds them.
        self._permissions_store: SessionProvider | None = sessions if sessions is users else None
        # A chain's state comes in one read only from a store that also holds the chain's
        # organisations and sessions.
        holds_all = (self._organization_provider or users) is users and (
            sessions is None or sessions is users
        )
        self._chain_state_store: UserStoreProvider | None = users if holds_all else None
        self._agent_sponsors: SupportsSponsorLookup | None = (
            self._agent_provider
            if isinstance(self._agent_provider, SupportsSponsorLookup)
            else None
        )
        # Every contract but the DPoP one declares a health check.
        self._dpop_reports_health = isinstance(self._dpop_provider, SupportsHealthCheck)

    def _emit_audit_event(self, event: AuditEvent) -> None:
        """Complete ``event`` in place from the request's audit context and hand it to every
        handler; a failing handler is logged and never reaches the caller."""
        emit_audit_event(self._audit_handlers, event)

    def _own_road(self, road: str, *checks: str) -> bool:
        """Whether the gateway's ``road`` may answer for its ``checks``: each is still the
        library's own on this gateway, by the rule every road is taken by."""
        return stands_for(self, road, checks)

    def _resolve_secret_key(self) -> str:
        """The HMAC key of the tokens the gateway signs itself (delegation and principal
        tokens, the bindings of MFA challenges), found afresh on every call."""
        key = self._secret_key or self._configured_secret_key()
        if not key:
            raise ConfigurationError(_ERR_NO_SECRET_KEY)
        if key == DEFAULT_DEV_SECRET_KEY and not is_development_environment():
            raise ConfigurationError(_ERR_DEV_SECRET_KEY)
        return key

    def _configured_secret_key(self) -> str | None:
        for provider in (self._session_provider, self._agent_provider):
            if provider is None:
                continue
            key = getattr(getattr(provider, "config", None), "secret_key", None)
            if isinstance(key, str) and key:
                return key
        return None

    def _validate_configuration(self) -> None:
        serves_something = (
            self._auth_provider is not None
            or self._user_store is not None
            or self._api_key_provider is not None
            or self._agent_provider is not None
            or self._partner_registry is not None
        )
        if not serves_something:
            raise ConfigurationError(_ERR_NO_PROVIDER)
        if self._enable_jit_provisioning and self._user_store is None:
            raise ConfigurationError(_ERR_JIT_NEEDS_USER_STORE)

    @property
    def auth_provider(self) -> AuthenticationProvider | None:
        return self._auth_provider

    @property
    def user_store(self) -> UserStoreProvider | None:
        return self._user_store

    @property
    def session_provider(self) -> SessionProvider | None:
        return self._session_provider

    @property
    def organization_provider(self) -> OrganizationProvider | None:
        return self._organization_provider

    @property
    def api_key_provider(self) -> ApiKeyProvider | None:
        return self._api_key_provider

    @property
    def third_party_provider(self) -> ThirdPartyIntegrationProvider | None:
        return self._third_party_provider

    @property
    def dpop_provider(self) -> DPoPProvider | None:
        return self._dpop_provider

    @property
    def agent_provider(self) -> AgentProvider | None:
        return self._agent_provider

    @property
    def partner_registry(self) -> PartnerRegistryProvider | None:
        return self._partner_registry


def _distinct(providers: Sequence[Any]) -> Iterator[Any]:
    """The providers that are set, each object once, at its first slot."""
    seen: set[int] = set()
    for provider in providers:
        if provider is None or id(provider) in seen:
            continue
        seen.add(id(provider))
        yield provider
