"""``IAMGateway``: the one object through which an application reaches its identity back ends.

The gateway holds up to nine providers, one per protocol slot, routes every operation to the
right one, answers with ``Result`` values and hands audit events to its handlers. It keeps no
data of its own; every field is set once by the constructor.
"""

from __future__ import annotations

import asyncio
import hmac
import logging
from collections.abc import Awaitable, Callable, Iterator, Sequence
from dataclasses import dataclass, field
from functools import wraps
from typing import TYPE_CHECKING, Any, ParamSpec, TypeAlias, TypeVar

from kavex.core.audit_context import get_audit_context
from kavex.core.audit_handlers import CallbackAuditHandler
from kavex.core.email_linking import may_link_by_email, vouches_for_email
from kavex.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    InvalidCredentialsError,
    InvalidTokenError,
    JITProvisioningError,
    OrganizationInactiveError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.missing_slot import Slot, missing_slot
from kavex.core.organization_bounds import api_key_organization_refusal
from kavex.core.protocols.audit import AuditHandler
from kavex.core.roles.mappings import ProviderType, get_standard_role_from_provider
from kavex.core.roles.standard import StandardRole
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY, is_development_environment
from kavex.core.types.api_key import KeyBindingMode
from kavex.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_agent_registered_event,
    create_delegation_created_event,
    create_login_error_event,
    create_login_success_event,
)
from kavex.core.types.auth import AuthToken, ExternalIdentity, SessionUser
from kavex.core.types.inputs import Credentials, UserCreateInput, UserUpdateInput
from kavex.core.types.result import AuthenticationResult, Error, ErrorCode, Result
from kavex.core.types.user import User

if TYPE_CHECKING:
    from kavex.core.constraint_validators import ResourceConstraintValidator
    from kavex.core.delegation_liveness import LivenessProviders
    from kavex.core.protocols import FullstackProvider
    from kavex.core.protocols.agent import AgentProvider
    from kavex.core.protocols.api_key import ApiKeyProvider
    from kavex.core.protocols.authentication import AuthenticationProvider
    from kavex.core.protocols.dpop import DPoPProvider
    from kavex.core.protocols.organization import OrganizationProvider
    from kavex.core.protocols.partner_registry import PartnerRegistryProvider
    from kavex.core.protocols.session import SessionProvider
    from kavex.core.protocols.third_party import ThirdPartyIntegrationProvider
    from kavex.core.protocols.user_store import UserStoreProvider
    from kavex.core.types.agent import AgentIdentity, AgentRegistration, AgentType
    from kavex.core.types.api_key import ApiKeyIdentity
    from kavex.core.types.delegation import (
        CheckedDelegation,
        DelegationScope,
        DelegationToken,
        TaskContext,
    )

__all__ = ["AuditConfig", "IAMGateway"]

logger = logging.getLogger(__name__)

_ERR_FAILED_TO_CREATE_SESSION = "Failed to create session"
_ERR_USER_NOT_FOUND = "User not found"
_RESERVED_METADATA_KEYS = frozenset({"created_via", "is_platform_admin"})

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
    "The built-in development secret_key cannot sign delegation or principal tokens outside "
    "development. Provide your own secure random secret_key (at least 32 characters) to "
    "IAMGateway or to the provider configuration; for local development set ENV=development "
    "(or ENVIRONMENT=development)."
)
_ERR_DPOP_BOUND_TOKEN = (
    "Access token is bound to a DPoP key; present it under the DPoP scheme together with a "
    "DPoP proof"
)
_ERR_PLATFORM_ADMIN_ROLE = (
    "Role '{role}' grants platform administration and cannot be given through the gateway's "
    "user operations; create platform administrators with the administration command line "
    "(kavex bootstrap)"
)

# Audit event of a refused delegation, by the provider's error code.
_ERROR_TO_EVENT: dict[ErrorCode, AuditEventType] = {
    ErrorCode.SCOPE_ESCALATION_DENIED: AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
    ErrorCode.DELEGATION_DEPTH_EXCEEDED: AuditEventType.DELEGATION_DEPTH_EXCEEDED,
    ErrorCode.RESOURCE_CONSTRAINT_VIOLATION: AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED,
}

_P = ParamSpec("_P")
_Value = TypeVar("_Value")
_T_UserInput = TypeVar("_T_UserInput", UserCreateInput, UserUpdateInput)

# Which store exceptions become which error codes, tested in order; anything else is internal.
_ErrorMapping: TypeAlias = tuple[
    tuple[type[Exception] | tuple[type[Exception], ...], ErrorCode], ...
]
_UPDATE_ERRORS: _ErrorMapping = (
    (UserNotFoundError, ErrorCode.USER_NOT_FOUND),
    (ValidationError, ErrorCode.VALIDATION_ERROR),
)
_CREATE_ERRORS: _ErrorMapping = (
    (UserAlreadyExistsError, ErrorCode.USER_ALREADY_EXISTS),
    (ValidationError, ErrorCode.VALIDATION_ERROR),
)
_CREATE_WITH_PASSWORD_ERRORS: _ErrorMapping = (
    *_CREATE_ERRORS,
    (InvalidCredentialsError, ErrorCode.VALIDATION_ERROR),
)
_LOGIN_ERRORS: _ErrorMapping = (
    (OrganizationInactiveError, ErrorCode.ORGANIZATION_INACTIVE),
    (AuthenticationError, ErrorCode.AUTHENTICATION_FAILED),
)
_SET_PASSWORD_ERRORS: _ErrorMapping = (
    (UserNotFoundError, ErrorCode.USER_NOT_FOUND),
    ((ValidationError, InvalidCredentialsError), ErrorCode.VALIDATION_ERROR),
)

_HEALTH_SLOTS = (
    "auth_provider",
    "user_store",
    "session_provider",
    "organization_provider",
    "api_key_provider",
    "third_party_provider",
    "dpop_provider",
    "agent_provider",
)
_HEALTH_OPTIONAL_SLOTS = frozenset({"dpop_provider"})


def _outage(exc: ProviderUnavailableError) -> Error:
    """The gateway's one answer to a provider that cannot be reached, which no caller may
    take for a refusal or a miss: ``PROVIDER_UNAVAILABLE`` naming the provider (logged here,
    without a traceback). An operation that answers with a ``Result`` answers this error; one
    that answers with a plain value raises the exception itself."""
    logger.error("Provider '%s' unreachable: %s", exc.provider, exc.message)
    return Error.from_exception(exc, ErrorCode.PROVIDER_UNAVAILABLE, {"provider": exc.provider})


def _answers_outage(
    operation: Callable[_P, Awaitable[Result[_Value]]],
) -> Callable[_P, Awaitable[Result[_Value]]]:
    """``operation``, a gateway operation that answers with a ``Result``, answering an outage
    met anywhere in it with ``_outage``'s error instead of raising it."""

    @wraps(operation)
    async def answered(*args: _P.args, **kwargs: _P.kwargs) -> Result[_Value]:
        try:
            return await operation(*args, **kwargs)
        except ProviderUnavailableError as exc:
            return Result.err(_outage(exc))

    return answered


def _failure(exc: Exception, mapping: _ErrorMapping = ()) -> Error:
    """The error a provider's exception is answered with: ``_outage``'s for a provider that
    cannot be reached, whatever ``mapping`` says, else the code of the first class of
    ``mapping`` it is, else ``INTERNAL_ERROR``."""
    if isinstance(exc, ProviderUnavailableError):
        return _outage(exc)
    for classes, code in mapping:
        if isinstance(exc, classes):
            return Error.from_exception(exc, code)
    return Error.from_exception(exc, ErrorCode.INTERNAL_ERROR)


def _grants_platform_admin(role: str) -> bool:
    return any(
        get_standard_role_from_provider(role, provider_type) is StandardRole.PLATFORM_ADMIN
        for provider_type in ProviderType
    )


def _unverified_claims(token: str) -> dict[str, Any] | None:
    """The claims of a JWT, read without checking its signature (only to route it: the
    provider that owns the token checks it); none for anything that is no JWT."""
    # Loaded here: only session checks need the JWT library in this module.
    import jwt

    if isinstance(token, str) and not token.isascii():
        return None  # no JWT; the library would fail encoding a lone surrogate
    try:
        claims = jwt.decode(token, options={"verify_signature": False})
    except jwt.PyJWTError:
        return None  # an opaque token carries no claims we can read
    return claims if isinstance(claims, dict) else None


def _is_dpop_bound(access_token: str) -> bool:
    """Whether the token is a JWT with a ``cnf`` (key confirmation) claim.

    Asked of every session the provider accepted: only the payload is read, not the whole
    token decoded a second time after the provider verified it."""
    # Loaded here: only session checks need the JWT library in this module.
    import jwt

    from kavex.core.jws import read_claims

    try:
        claims = read_claims(access_token)
    except jwt.PyJWTError:
        return False  # an opaque token carries no claims we can read
    return "cnf" in claims


_Found = TypeVar("_Found")


async def _session_answer(
    access_token: str, found: Awaitable[_Found | None], allow_dpop_bound: bool
) -> Result[_Found]:
    """What a session provider finds for a token, as the gateway answers it."""
    try:
        session = await found
    except OrganizationInactiveError as exc:
        return Result.err_from_exception(exc, ErrorCode.ORGANIZATION_INACTIVE)
    if session is None:
        return Result.err_from_code(ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")
    if not allow_dpop_bound and _is_dpop_bound(access_token):
        return Result.err_from_code(ErrorCode.DPOP_REQUIRED, _ERR_DPOP_BOUND_TOKEN)
    return Result.ok(session)


def _is_session_token(claims: dict[str, Any]) -> bool:
    """Whether the claims are a session's access token."""
    from kavex.core.delegation_utils import is_session_claims

    return is_session_claims(claims)


def _strip_reserved_metadata(
    user_data: _T_UserInput, operation: str, user_id: str | None = None
) -> _T_UserInput:
    """A copy of ``user_data`` without the system's own metadata keys; the input itself when
    it holds none. A caller must not raise privileges through metadata."""
    metadata = user_data.metadata
    if not metadata:
        return user_data
    kept = {key: value for key, value in metadata.items() if key not in _RESERVED_METADATA_KEYS}
    if len(kept) == len(metadata):
        return user_data
    extra: dict[str, Any] = {"stripped_keys": list(_RESERVED_METADATA_KEYS & metadata.keys())}
    if user_id:
        extra["user_id"] = user_id
    logger.warning("Reserved metadata keys stripped from %s", operation, extra=extra)
    # An update without metadata leaves the stored metadata alone; a new user simply has none.
    empty: dict[str, Any] | None = None if isinstance(user_data, UserUpdateInput) else {}
    return user_data.model_copy(update={"metadata": kept or empty})


@dataclass
class AuditConfig:
    """The audit settings of one gateway; given at all, it replaces handler auto-wiring."""

    callback: Callable[[AuditEvent], None] | None = None
    handlers: list[AuditHandler] = field(default_factory=list)


class IAMGateway:
    """Routes identity and access operations to the configured providers."""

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
        self._audit_handlers = self._build_audit_handlers(audit_config, self._slots())
        self._secret_key = secret_key
        self._resource_constraint_validator = resource_constraint_validator
        self._validate_configuration()

    def _missing_login_slot(self, doing: str) -> Error | None:
        """The first empty slot of those a login needs: the authentication provider, the user
        store that finds its user, the session provider that opens its session."""
        needed: tuple[tuple[Slot, object], ...] = (
            ("auth_provider", self._auth_provider),
            ("user_store", self._user_store),
            ("session_provider", self._session_provider),
        )
        return next((missing_slot(slot, doing) for slot, filled in needed if filled is None), None)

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

    # Audit wiring and emission

    @staticmethod
    def _build_audit_handlers(
        audit_config: AuditConfig | None, providers: Sequence[Any]
    ) -> list[AuditHandler]:
        if audit_config is None:
            return IAMGateway._auto_wire_audit_handlers(providers)
        handlers = list(audit_config.handlers)
        if audit_config.callback is not None:
            handlers.append(CallbackAuditHandler(audit_config.callback))
        return handlers

    @staticmethod
    def _auto_wire_audit_handlers(providers: Sequence[Any]) -> list[AuditHandler]:
        handlers: list[AuditHandler] = []
        for provider in _distinct(providers):
            handler = IAMGateway._try_build_audit_handler(provider)
            if handler is not None:
                handlers.append(handler)
        return handlers

    @staticmethod
    def _try_build_audit_handler(provider: Any) -> AuditHandler | None:
        factory = getattr(provider, "create_audit_handler", None)
        if factory is None:
            return None
        try:
            handler: AuditHandler | None = factory()
        except Exception:
            logger.exception(
                "Failed to build audit handler from provider %s; skipping auto-wire for this "
                "provider",
                type(provider).__name__,
            )
            return None
        return handler

    def _emit_audit_event(self, event: AuditEvent) -> None:
        """Complete ``event`` in place from the request's audit context and hand it to every
        handler; a failing handler is logged and never reaches the caller."""
        context = get_audit_context()
        if context is not None:
            if event.ip_address is None and context.ip_address is not None:
                event.ip_address = context.ip_address
            if event.user_agent is None and context.user_agent is not None:
                event.user_agent = context.user_agent
        for handler in self._audit_handlers:
            try:
                handler.handle(event)
            except Exception:
                logger.exception("Error in audit handler %s", type(handler).__name__)

    # Construction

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

    @classmethod
    def from_fullstack_provider(
        cls,
        provider: FullstackProvider,
        enable_jit_provisioning: bool = False,
        dpop_provider: DPoPProvider | None = None,
    ) -> IAMGateway:
        """A gateway whose authentication, session, user and organisation slots hold one
        provider; its agent and partner capabilities are taken when it has them."""
        from kavex.core.protocols.agent import AgentProvider
        from kavex.core.protocols.partner_registry import PartnerRegistryProvider

        def capability(member: str, protocol: type) -> Any:
            nested = getattr(provider, member, None)
            if nested is not None:
                return nested
            return provider if isinstance(provider, protocol) else None

        return cls(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
            api_key_provider=getattr(provider, "api_key_provider", None),
            dpop_provider=dpop_provider,
            agent_provider=capability("agent_provider", AgentProvider),
            partner_registry=capability("partner_registry", PartnerRegistryProvider),
            enable_jit_provisioning=enable_jit_provisioning,
        )

    @classmethod
    def for_service_auth(cls, api_key_provider: ApiKeyProvider) -> IAMGateway:
        """A gateway for service-to-service calls authenticated by API keys alone."""
        return cls(api_key_provider=api_key_provider)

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

    @classmethod
    def for_agent_auth(
        cls,
        agent_provider: AgentProvider,
        secret_key: str,
        api_key_provider: ApiKeyProvider | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> IAMGateway:
        """A gateway for a back end that checks delegation tokens, and possibly API keys."""
        return cls(
            agent_provider=agent_provider,
            api_key_provider=api_key_provider,
            secret_key=secret_key,
            resource_constraint_validator=resource_constraint_validator,
        )

    def _resolve_secret_key(self) -> str:
        """The HMAC key of delegation and principal tokens, found afresh on every call."""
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

    # Login

    async def authenticate(
        self,
        credentials: Credentials,
        organization_id: str,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> AuthenticationResult:
        """Log in with ``credentials``: a user with a session, a pending MFA challenge, or an
        error."""
        missing = self._missing_login_slot("logging in")
        if missing is not None:
            return AuthenticationResult.err(missing)
        assert self._auth_provider is not None
        provider_type: str = getattr(self._auth_provider, "provider_type", "unknown")
        provider_id: str | None = getattr(self._auth_provider, "provider_id", None)

        def login_failed(error: Error) -> AuthenticationResult:
            self._emit_audit_event(
                create_login_error_event(
                    error_code=error.code.value,
                    provider_type=provider_type,
                    provider_id=provider_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    organization_id=organization_id,
                    **error.details,  # an outage names the provider that was not reached
                )
            )
            return AuthenticationResult.err(error)

        def refused(exc: AuthenticationError) -> AuthenticationResult:
            logger.warning("Authentication failed", extra={"error": str(exc)})
            return login_failed(_failure(exc, _LOGIN_ERRORS))

        try:
            identity = await self._auth_provider.authenticate(
                credentials, organization_id=organization_id
            )
            logger.info(
                "Authentication successful",
                extra={
                    "provider_type": identity.provider_type,
                    "external_id": "[REDACTED]",
                    "organization_id": organization_id,
                },
            )
        except AuthenticationError as exc:
            return refused(exc)
        except Exception as exc:
            error = _failure(exc)
            if error.code is ErrorCode.INTERNAL_ERROR:
                logger.exception("Unexpected error during authentication")
            return login_failed(error)

        # A store that goes away after the password check is an outage too, never a refusal.
        try:
            user = await self._resolve_user(identity, organization_id=organization_id)
            if user is None:
                return AuthenticationResult.err_from_code(
                    ErrorCode.USER_NOT_FOUND, "User could not be found or created"
                )

            mfa_required = await self._auth_provider.is_mfa_required(user.id, organization_id)
            if mfa_required and await self._auth_provider.is_mfa_enabled(user.id, organization_id):
                challenge_id = await self._auth_provider.create_mfa_challenge(
                    user.id, organization_id
                )
                self._emit_audit_event(
                    AuditEvent(
                        event_type=AuditEventType.MFA_CHALLENGE_CREATED,
                        severity=AuditSeverity.INFO,
                        user_id=user.id,
                        organization_id=organization_id,
                        provider_type=provider_type,
                        provider_id=provider_id,
                        ip_address=ip_address,
                        user_agent=user_agent,
                        message="MFA challenge created",
                    )
                )
                return AuthenticationResult.mfa_required(challenge_id, identity)

            try:
                token = await self._create_session(user, organization_id, identity)
            except AuthenticationError as exc:  # a password replaced meanwhile, say
                return refused(exc)
        except ProviderUnavailableError as exc:
            return login_failed(_failure(exc))
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        self._emit_audit_event(
            create_login_success_event(
                user_id=user.id,
                provider_type=provider_type,
                provider_id=provider_id,
                ip_address=ip_address,
                user_agent=user_agent,
                organization_id=organization_id,
            )
        )
        return AuthenticationResult.success(user=user, token=token, external_identity=identity)

    async def authenticate_with_mfa(
        self,
        challenge_id: str,
        code: str,
        organization_id: str,
        external_identity: ExternalIdentity | None = None,
    ) -> AuthenticationResult:
        """Finish a login that stopped at an MFA challenge."""
        missing = self._missing_login_slot("finishing an MFA login")
        if missing is not None:
            return AuthenticationResult.err(missing)
        assert self._auth_provider is not None
        try:
            if not await self._auth_provider.verify_mfa_challenge(challenge_id, code):
                return AuthenticationResult.err_from_code(
                    ErrorCode.MFA_VERIFICATION_FAILED, "MFA verification failed"
                )
            if external_identity is None:
                return AuthenticationResult.err_from_code(
                    ErrorCode.INVALID_STATE, "External identity is required"
                )
            user = await self._resolve_user(external_identity, organization_id=organization_id)
            if user is None:
                return AuthenticationResult.err_from_code(
                    ErrorCode.USER_NOT_FOUND, "User could not be found"
                )
            try:
                token = await self._create_session(user, organization_id)
            except AuthenticationError as exc:
                return AuthenticationResult.err(_failure(exc, _LOGIN_ERRORS))
        except ProviderUnavailableError as exc:
            return AuthenticationResult.err(_failure(exc))
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        return AuthenticationResult.success(
            user=user, token=token, external_identity=external_identity
        )

    async def _resolve_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The local user of an outside identity: by link, else by a proven e-mail address
        (linking it), else provisioned just in time when enabled."""
        assert self._user_store is not None  # every caller has found the slot filled
        user = await self._user_store.get_user_by_external_identity(
            external_identity, organization_id=organization_id
        )
        if user is not None:
            return user
        if external_identity.email:
            user = await self._user_store.get_user_by_email(
                external_identity.email, organization_id=organization_id
            )
            if user is not None:
                if not may_link_by_email(external_identity, user):
                    logger.warning(
                        "Not linking an external identity by an unverified e-mail address",
                        extra={
                            "provider_type": external_identity.provider_type,
                            "organization_id": organization_id,
                        },
                    )
                    # Provisioning would only duplicate the address's owner.
                    return None
                await self._user_store.link_external_identity(
                    user.id, external_identity, organization_id=organization_id
                )
                return user
        if self._enable_jit_provisioning:
            return await self._jit_provision_user(
                external_identity, organization_id=organization_id
            )
        return None

    async def _jit_provision_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        assert self._user_store is not None  # the constructor requires it for provisioning
        try:
            user_data = UserCreateInput(
                email=external_identity.email,
                username=external_identity.username,
                display_name=external_identity.display_name,
                first_name=external_identity.first_name,
                last_name=external_identity.last_name,
                is_verified=vouches_for_email(external_identity),
            )
            user = await self._user_store.create_user(user_data, organization_id=organization_id)
            await self._user_store.link_external_identity(
                user.id, external_identity, organization_id=organization_id
            )
            logger.info(
                "JIT provisioned new user",
                extra={
                    "user_id": user.id,
                    "provider_type": external_identity.provider_type,
                    "organization_id": organization_id,
                },
            )
        except JITProvisioningError:
            logger.exception("JIT provisioning failed")
            return None
        except ProviderUnavailableError:
            raise  # an outage, not a user that cannot be made
        except Exception:
            logger.exception("Unexpected error during JIT provisioning")
            return None
        return user

    async def _create_session(
        self, user: User, organization_id: str, identity: ExternalIdentity | None = None
    ) -> AuthToken | None:
        """The session of a login; a provider that can hold it to the credential the login
        verified (``create_login_session``) is given the login's identity."""
        assert self._session_provider is not None  # every caller has found the slot filled
        opener = getattr(self._session_provider, "create_login_session", None)
        try:
            if identity is not None and opener is not None:
                token: AuthToken = await opener(user, organization_id, identity)
                return token
            return await self._session_provider.create_session(
                user, organization_id=organization_id
            )
        except (AuthenticationError, ProviderUnavailableError):
            raise  # a refused login or an outage, answered by the caller
        except Exception:
            logger.exception("Failed to create session")
            return None

    # Sessions

    @_answers_outage
    async def create_dpop_bound_session(
        self, user: User, organization_id: str, dpop_thumbprint: str
    ) -> Result[AuthToken]:
        """A session whose access token is bound to the client key of ``dpop_thumbprint``."""
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "issuing DPoP-bound sessions"))
        try:
            token = await self._session_provider.create_session(
                user, organization_id=organization_id, dpop_thumbprint=dpop_thumbprint
            )
        except Exception as exc:
            error = _failure(exc, ((Exception, ErrorCode.SESSION_ERROR),))
            if error.code is ErrorCode.SESSION_ERROR:
                logger.exception("Failed to create DPoP-bound session")
            return Result.err(error)
        # Fail closed: an unbound token must never pass for a bound one.
        if token.token_type != "DPoP":
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "Configured session provider does not support DPoP-bound tokens",
            )
        return Result.ok(token)

    @_answers_outage
    async def validate_session(self, access_token: str, organization_id: str) -> Result[User]:
        """The user of the live session of a bearer access token; a DPoP-bound token is
        refused here (it needs ``validate_session_with_dpop``)."""
        return await self._check_session(access_token, organization_id, allow_dpop_bound=False)

    @_answers_outage
    async def validate_session_with_permissions(
        self, access_token: str, organization_id: str
    ) -> Result[SessionUser]:
        """``validate_session``'s answer with the names of the permissions the user holds in
        the organisation, each one ``check_permission`` would grant, when the session provider
        is also the user store and reads them with the session (one round trip for a session
        check and the permission checks after it); else, and where ``validate_session`` was
        replaced (by a subclass or on the instance), the names are None."""
        provider = self._session_provider
        read = getattr(provider, "validate_session_with_permissions", None)
        if read is None or provider is not self._user_store or self._replaced("validate_session"):
            checked = await self.validate_session(access_token, organization_id)
            return checked.map(lambda user: SessionUser(user, None))
        found: Awaitable[SessionUser | None] = read(access_token, organization_id)
        return await _session_answer(access_token, found, allow_dpop_bound=False)

    def _replaced(self, check: str) -> bool:
        """Whether the method ``check`` is not the gateway's own: a subclass overrides it or
        the instance was given another. A road that stands for it then gives way to it."""
        return check in vars(self) or getattr(type(self), check) is not getattr(IAMGateway, check)

    async def _check_session(
        self, access_token: str, organization_id: str, allow_dpop_bound: bool
    ) -> Result[User]:
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "validating sessions"))
        return await _session_answer(
            access_token,
            self._session_provider.validate_session(access_token, organization_id=organization_id),
            allow_dpop_bound,
        )

    @_answers_outage
    async def validate_session_hybrid(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        """The local user behind a token issued by the outside authentication provider."""
        if self._auth_provider is None:
            return Result.err(missing_slot("auth_provider", "hybrid session validation"))
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "hybrid session validation"))
        try:
            identity = await self._auth_provider.validate_token(
                access_token, organization_id=organization_id
            )
            if identity is None:
                message = "Token validation failed - invalid or expired token"
                logger.debug(message)
                return Result.err_from_code(ErrorCode.INVALID_TOKEN, message)
            user = await self._resolve_user(identity, organization_id=organization_id)
            if user is None:
                message = "User not found and JIT provisioning disabled or failed"
                logger.debug(message)
                return Result.err_from_code(ErrorCode.USER_NOT_FOUND, message)
            return Result.ok(user)
        except InvalidTokenError as exc:
            logger.debug("Token validation failed - invalid token format or signature")
            return Result.err_from_exception(exc, ErrorCode.INVALID_TOKEN)
        except ProviderUnavailableError:
            raise  # an outage is no bad token: answered as one by ``_answers_outage``
        except AuthenticationError as exc:
            logger.debug("Token validation failed - authentication error")
            return Result.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            logger.exception("Unexpected error during hybrid session validation")
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    @_answers_outage
    async def validate_session_with_dpop(
        self,
        access_token: str,
        organization_id: str,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        """The user of a DPoP-bound session: the proof first, then the session, then the
        token's binding to the proof's key."""
        if self._dpop_provider is None:
            return Result.err(missing_slot("dpop_provider", "validating DPoP-bound sessions"))
        proof = await self._dpop_provider.validate_dpop_proof(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
        )
        if proof.is_err:
            return Result.err(proof.error)
        session = await self._check_session(access_token, organization_id, allow_dpop_bound=True)
        if session.is_err:
            return session
        binding = await self._dpop_provider.validate_token_binding(
            access_token=access_token, jwk_thumbprint=proof.value.jwk_thumbprint
        )
        if binding.is_err:
            return Result.err(binding.error)
        return session

    # API keys

    def _emit_api_key_event(
        self,
        event_type: AuditEventType,
        identity: ApiKeyIdentity | None = None,
        error_code: str | None = None,
        message: str | None = None,
    ) -> None:
        severity = (
            AuditSeverity.INFO
            if event_type == AuditEventType.API_KEY_VALIDATED
            else AuditSeverity.WARNING
        )
        self._emit_audit_event(
            AuditEvent(
                event_type=event_type,
                severity=severity,
                organization_id=None if identity is None else identity.organization_id,
                user_id=None if identity is None else identity.user_id,
                resource_id=None if identity is None else identity.api_key_id,
                error_code=error_code,
                message=message,
            )
        )

    @_answers_outage
    async def validate_api_key_with_proof(
        self,
        key: str,
        *,
        http_method: str,
        http_uri: str,
        dpop_proof: str | None = None,
        organization_id: str | None = None,
    ) -> Result[ApiKeyIdentity]:
        """The identity of an API key; a DPoP-bound key also needs a valid proof for this
        request made with the key it is bound to. With ``organization_id`` (the request's
        organisation) a key of another organisation is refused (``PERMISSION_DENIED``), as
        the web guards refuse bearer keys."""
        if self._api_key_provider is None:
            return Result.err(missing_slot("api_key_provider", "validating API keys"))
        # A store that refuses bound keys on its plain road admits them here, where the
        # proof is checked against the binding below.
        lookup = getattr(
            self._api_key_provider,
            "validate_api_key_for_proof",
            self._api_key_provider.validate_api_key,
        )
        try:
            # A key that is not text is no key: refused like a wrong one, never handed on.
            identity = await lookup(key) if isinstance(key, str) else None
        except OrganizationInactiveError as exc:
            return self._refuse_api_key(None, ErrorCode.ORGANIZATION_INACTIVE, str(exc))
        if identity is None:
            return self._refuse_api_key(None, ErrorCode.API_KEY_INVALID, "Invalid API key")
        if identity.binding_mode == KeyBindingMode.BEARER:
            return self._admit_api_key(identity, organization_id, "API key validated")
        if identity.binding_mode != KeyBindingMode.DPOP:
            mode = KeyBindingMode(identity.binding_mode).value
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, f"Binding mode '{mode}' is not yet supported"
            )
        if self._dpop_provider is None:
            return Result.err(missing_slot("dpop_provider", "validating DPoP-bound API keys"))
        if not dpop_proof:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity=identity,
                error_code=ErrorCode.DPOP_REQUIRED.value,
                message="DPoP proof required for sender-constrained API key",
            )
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this API key"
            )
        # The key stands in for the access token, so the proof's ath ties it to this key.
        proof_result = await self._dpop_provider.validate_dpop_proof(
            dpop_proof=dpop_proof, http_method=http_method, http_uri=http_uri, access_token=key
        )
        if proof_result.is_err:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity=identity,
                error_code=proof_result.error.code.value,
                message="DPoP proof rejected",
            )
            return Result.err(proof_result.error)
        bound_jkt = identity.bound_jkt
        # Bytes, so that a thumbprint outside ASCII is refused rather than raised on.
        if not bound_jkt or not hmac.compare_digest(
            proof_result.value.jwk_thumbprint.encode(), bound_jkt.encode()
        ):
            return self._refuse_api_key(
                identity, ErrorCode.DPOP_KEY_MISMATCH, "DPoP key does not match API key binding"
            )
        return self._admit_api_key(identity, organization_id, "API key validated (DPoP)")

    def _refuse_api_key(
        self, identity: ApiKeyIdentity | None, code: ErrorCode, message: str
    ) -> Result[ApiKeyIdentity]:
        """The refusal of a key, audited."""
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATION_FAILED,
            identity=identity,
            error_code=code.value,
            message=message,
        )
        return Result.err_from_code(code, message)

    def _admit_api_key(
        self, identity: ApiKeyIdentity, organization_id: str | None, message: str
    ) -> Result[ApiKeyIdentity]:
        """The identity of a key whose holder is proven, when it may serve ``organization_id``."""
        denial = api_key_organization_refusal(identity.organization_id, organization_id)
        if denial is not None:
            return self._refuse_api_key(identity, ErrorCode.PERMISSION_DENIED, denial)
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATED, identity=identity, message=message
        )
        return Result.ok(identity)

    @_answers_outage
    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        """New tokens for the session of ``refresh_token``."""
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "refreshing sessions"))
        token = await self._session_provider.refresh_session(
            refresh_token, organization_id=organization_id
        )
        if token is None:
            return Result.err_from_code(
                ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired"
            )
        return Result.ok(token)

    @_answers_outage
    async def logout(
        self,
        access_token: str,
        organization_id: str,
        user_id: str | None = None,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> Result[None]:
        """Revoke the session of ``access_token`` and audit the logout."""
        if self._session_provider is None:
            return Result.err(missing_slot("session_provider", "logging out"))
        if not await self._session_provider.revoke_session(
            access_token, organization_id=organization_id
        ):
            return Result.err_from_code(ErrorCode.SESSION_ERROR, "Failed to revoke session")
        self._emit_audit_event(
            AuditEvent(
                event_type=AuditEventType.LOGOUT,
                severity=AuditSeverity.INFO,
                user_id=user_id,
                organization_id=organization_id,
                ip_address=ip_address,
                user_agent=user_agent,
                message="User logged out",
            )
        )
        return Result.ok(None)

    # Users

    @_answers_outage
    async def get_user(self, user_id: str, organization_id: str) -> Result[User]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading users"))
        user = await self._user_store.get_user_by_id(user_id, organization_id=organization_id)
        if user is None:
            logger.warning(
                _ERR_USER_NOT_FOUND,
                extra={"user_id": user_id, "organization_id": organization_id},
            )
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    @_answers_outage
    async def get_user_by_email(self, email: str, organization_id: str) -> Result[User]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading users"))
        user = await self._user_store.get_user_by_email(email, organization_id=organization_id)
        if user is None:
            logger.warning("User not found by email", extra={"organization_id": organization_id})
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    @_answers_outage
    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> Result[User]:
        """Change the given fields of a user; reserved metadata keys keep their stored values."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "updating users"))
        user_data = _strip_reserved_metadata(user_data, "update_user", user_id=user_id)

        async def audited() -> tuple[User, AuditEvent]:
            applied = await _keep_stored_reserved_metadata(
                user_store, user_id, user_data, organization_id
            )
            user = await user_store.update_user(user_id, applied, organization_id=organization_id)
            event = AuditEvent(
                event_type=AuditEventType.USER_UPDATED,
                severity=AuditSeverity.INFO,
                user_id=user.id,
                organization_id=organization_id,
                message=f"User updated: {user.id}",
                details={"updated_fields": list(applied.to_dict())},
            )
            return user, event

        return await self._audited_user_change(audited, _UPDATE_ERRORS)

    @_answers_outage
    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> Result[User]:
        """Create a user without credentials."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "creating users"))
        user_data = _strip_reserved_metadata(user_data, "create_user")
        refused = _refuse_platform_admin_roles(user_data)
        if refused is not None:
            return refused

        async def audited() -> tuple[User, AuditEvent]:
            user = await user_store.create_user(user_data, organization_id=organization_id)
            return user, _user_created_event(user, organization_id, f"User created: {user.id}")

        return await self._audited_user_change(audited, _CREATE_ERRORS)

    @_answers_outage
    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> Result[User]:
        """Create a user together with its local password."""
        user_store = self._user_store
        if user_store is None:
            return Result.err(missing_slot("user_store", "creating users"))
        user_data = _strip_reserved_metadata(user_data, "create_user_with_password")
        refused = _refuse_platform_admin_roles(user_data)
        if refused is not None:
            return refused

        async def audited() -> tuple[User, AuditEvent]:
            user = await user_store.create_user_with_password(
                user_data, password, organization_id=organization_id
            )
            return user, _user_created_event(user, organization_id, "User created with password")

        return await self._audited_user_change(audited, _CREATE_WITH_PASSWORD_ERRORS)

    async def _audited_user_change(
        self, change: Callable[[], Awaitable[tuple[User, AuditEvent]]], errors: _ErrorMapping
    ) -> Result[User]:
        """Run a store change, audit it, and answer a store exception with its error code."""
        try:
            user, event = await change()
            self._emit_audit_event(event)
            return Result.ok(user)
        except Exception as exc:
            return Result.err(_failure(exc, errors))

    @_answers_outage
    async def set_user_password(
        self, user_id: str, password: str, organization_id: str
    ) -> Result[None]:
        """Give a user a new local password."""
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "setting passwords"))
        try:
            updated = await self._user_store.set_user_password(
                user_id, password, organization_id=organization_id
            )
        except Exception as exc:
            return Result.err(_failure(exc, _SET_PASSWORD_ERRORS))
        if not updated:
            return Result.err_from_code(
                ErrorCode.INTERNAL_ERROR, f"Failed to set password for user '{user_id}'."
            )
        self._emit_audit_event(
            AuditEvent(
                event_type=AuditEventType.CREDENTIAL_PASSWORD_UPDATED,
                severity=AuditSeverity.INFO,
                user_id=user_id,
                organization_id=organization_id,
                message="User password updated",
            )
        )
        return Result.ok(None)

    # Permissions and roles

    @_answers_outage
    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> Result[bool]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "checking permissions"))
        return Result.ok(
            await self._user_store.check_permission(
                user_id, permission, organization_id, resource_id
            )
        )

    @_answers_outage
    async def get_user_roles(self, user_id: str, organization_id: str) -> Result[list[str]]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading roles"))
        return Result.ok(await self._user_store.get_user_roles(user_id, organization_id))

    @_answers_outage
    async def get_user_permissions(self, user_id: str, organization_id: str) -> Result[list[str]]:
        if self._user_store is None:
            return Result.err(missing_slot("user_store", "reading permissions"))
        return Result.ok(await self._user_store.get_user_permissions(user_id, organization_id))

    # Agents and delegation

    @_answers_outage
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "registering agents"))
        result = await self._agent_provider.register_agent(registration)
        if result.is_ok and self._audit_handlers:
            agent = result.value
            self._emit_audit_event(
                create_agent_registered_event(
                    agent_id=agent.id,
                    agent_name=agent.name,
                    owner_user_id=agent.owner_user_id,
                    organization_id=agent.operator_org_id,
                )
            )
        return result

    async def _ended_principal_session(self, principal_token: str) -> Error | None:
        """Why a user's session token may not start a chain, or none.

        Its signature outlives a logout, so a session token delegates only while the session
        provider still accepts it; other principal tokens are the agent provider's to check.
        """
        claims = _unverified_claims(principal_token)
        if claims is None or not _is_session_token(claims) or self._session_provider is None:
            return None
        organization_id = claims.get("org_id")
        if not isinstance(organization_id, str):
            return Error(
                code=ErrorCode.DELEGATION_TOKEN_INVALID,
                message="Invalid principal token: the session names no organisation.",
            )
        session = await self.validate_session(principal_token, organization_id)
        return session.error if session.is_err else None

    @_answers_outage
    async def delegate_to_agent(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        """Hand a task to an agent: a delegation token derived from ``principal_token``."""
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "creating delegation tokens"))
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        ended = await self._ended_principal_session(principal_token)
        if ended is not None:
            return Result.err(ended)
        result = await self._agent_provider.create_delegation_token(
            principal_token=principal_token,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            resource_constraint_validator=self._resource_constraint_validator,
            principal_scope=principal_scope,
            agent=agent,
        )
        if result.is_ok:
            # A chain whose organisation, root user or root session has ended hands nothing on.
            ended_root = await self._ended_chain_root(result.value)
            if ended_root is not None:
                result = Result.err(ended_root)
        if not self._audit_handlers:
            return result
        if result.is_ok:
            links = result.value.chain.links
            delegator = links[-2].principal_id if len(links) >= 2 else "unknown"
            self._emit_audit_event(
                create_delegation_created_event(
                    principal_id=delegator, agent_id=agent_id, task_id=task.id, scopes=scope.scopes
                )
            )
        else:
            error = result.error
            self._emit_audit_event(
                AuditEvent(
                    event_type=_ERROR_TO_EVENT.get(error.code, AuditEventType.DELEGATION_DENIED),
                    severity=AuditSeverity.WARNING,
                    resource_id=agent_id,
                    error_code=error.code.value,
                    message=f"Delegation denied: {error.message}",
                    details={"agent_id": agent_id, "task_id": task.id},
                )
            )
        return result

    def mint_principal_jwt(
        self,
        sub: str,
        ttl_seconds: int = 60,
        extra_claims: dict[str, Any] | None = None,
        organization_id: str | None = None,
    ) -> Result[str]:
        """A short-lived principal token for ``sub`` to start a delegation chain with; with
        ``organization_id`` ("org_id" in the token) the chain stays within that organisation,
        without one it reaches no agent of an organisation. ``sub`` names a user unless it
        begins "service:" or "integration:": a user's chain ends when that user is deleted,
        deactivated or no longer at home in the organisation."""
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        from kavex.core.delegation_utils import mint_principal_jwt

        try:
            token = mint_principal_jwt(
                sub=sub,
                secret_key=secret_key,
                ttl_seconds=ttl_seconds,
                extra_claims=extra_claims,
                organization_id=organization_id,
            )
        except ValidationError as exc:
            return Result.err_from_code(ErrorCode.VALIDATION_ERROR, exc.message)
        return Result.ok(token)

    @_answers_outage
    async def validate_delegation_token(self, token: str) -> Result[DelegationToken]:
        """Check a delegation token, that every agent of its chain is still active in the
        registry as the registration it was issued to, that its organisation is active, and
        that neither its root user nor the session it began from has ended."""
        checked = await self._checked_delegation(token)
        return checked.map(lambda found: found.token)

    @_answers_outage
    async def validate_delegation_token_with_agents(self, token: str) -> Result[CheckedDelegation]:
        """``validate_delegation_token``'s answer with the registry's records of the agents
        its check read (every agent of the chain and the token's holder): what a request
        needs to know of its agent, without reading it again. Where
        ``validate_delegation_token`` was replaced (by a subclass or on the instance), it
        answers, and no agent records come with its answer."""
        if self._replaced("validate_delegation_token"):
            from kavex.core.types.delegation import CheckedDelegation

            plain = await self.validate_delegation_token(token)
            return plain.map(lambda found: CheckedDelegation(found, {}))
        return await self._checked_delegation(token)

    async def _checked_delegation(self, token: str) -> Result[CheckedDelegation]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "validating delegation tokens"))
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        decoded = await self._agent_provider.validate_delegation_token(token, secret_key)
        # Revocation and suspension must stop tokens already issued, not only new ones.
        result = (
            Result.err(decoded.error) if decoded.is_err else await self._live_chain(decoded.value)
        )
        if result.is_err and self._audit_handlers:
            error = result.error
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.DELEGATION_VALIDATION_FAILED,
                    severity=AuditSeverity.WARNING,
                    error_code=error.code.value,
                    message=f"Delegation token validation failed: {error.message}",
                )
            )
        return result

    async def _live_chain(self, checked: DelegationToken) -> Result[CheckedDelegation]:
        from kavex.core.delegation_liveness import ended_chain
        from kavex.core.types.delegation import CheckedDelegation

        agents, ended = await ended_chain(
            checked.chain, checked.agent_id, self._liveness_providers()
        )
        return Result.ok(CheckedDelegation(checked, agents)) if ended is None else Result.err(ended)

    async def _ended_chain_root(self, token: DelegationToken) -> Error | None:
        """Why the organisation or the root of the token's chain admits it no more, or none."""
        from kavex.core.delegation_liveness import ended_chain_origin

        return await ended_chain_origin(token.chain, self._liveness_providers())

    def _liveness_providers(self) -> LivenessProviders:
        from kavex.core.delegation_liveness import LivenessProviders

        return LivenessProviders(
            self._agent_provider,
            self._organization_provider or self._user_store,
            self._session_provider,
            self._user_store,
        )

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Revoke an agent for good (the kill switch)."""
        return await self._change_agent_status(
            "revoke_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REVOKED,
            AuditSeverity.WARNING,
            "revoked (kill switch)",
        )

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Stop an agent until it is reactivated."""
        return await self._change_agent_status(
            "suspend_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_SUSPENDED,
            AuditSeverity.WARNING,
            "suspended",
        )

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Make a suspended agent active again."""
        return await self._change_agent_status(
            "reactivate_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REACTIVATED,
            AuditSeverity.INFO,
            "reactivated",
        )

    @_answers_outage
    async def _change_agent_status(
        self,
        operation: str,
        agent_id: str,
        organization_id: str | None,
        event_type: AuditEventType,
        severity: AuditSeverity,
        what_happened: str,
    ) -> Result[None]:
        if self._agent_provider is None:
            return Result.err(missing_slot("agent_provider", "changing an agent's status"))
        result: Result[None] = await getattr(self._agent_provider, operation)(
            agent_id, organization_id
        )
        if result.is_ok and self._audit_handlers:
            self._emit_audit_event(
                AuditEvent(
                    event_type=event_type,
                    severity=severity,
                    resource_id=agent_id,
                    message=f"Agent {agent_id} {what_happened}",
                )
            )
        return result

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        if self._agent_provider is None:
            missing = missing_slot("agent_provider", "listing agents")
            raise ConfigurationError(missing.message, error_code=missing.code.value)
        return await self._agent_provider.list_agents(
            organization_id=organization_id,
            owner_user_id=owner_user_id,
            agent_type=agent_type,
            include_revoked=include_revoked,
        )

    # Lifecycle and health

    async def _check_provider_health(self, provider: Any) -> bool:
        try:
            healthy: bool = await provider.health_check()
        except Exception:
            return False
        return healthy

    async def health_check(self) -> Result[dict[str, bool]]:
        """The health of each configured provider, by slot name (the partner registry aside).

        Each distinct provider is probed once, however many slots it fills, and the probes run
        side by side: the answer comes within the slowest probe's own time-out."""
        probed: dict[str, Any] = {}
        for name in _HEALTH_SLOTS:
            provider = getattr(self, f"_{name}")
            if provider is None:
                continue
            # The DPoP contract declares no health check: a provider without one is left out
            # rather than reported unhealthy.
            if name in _HEALTH_OPTIONAL_SLOTS and not hasattr(provider, "health_check"):
                continue
            probed[name] = provider
        providers = list(_distinct(list(probed.values())))
        answers = await asyncio.gather(*map(self._check_provider_health, providers))
        health = {id(provider): answer for provider, answer in zip(providers, answers, strict=True)}
        return Result.ok({name: health[id(provider)] for name, provider in probed.items()})

    async def initialize(self) -> None:
        """Let each distinct provider prepare its resources, in slot order."""
        from kavex.core.protocols import SupportsInitialize

        for provider in _distinct(self._slots()):
            if isinstance(provider, SupportsInitialize):
                await provider.initialize()

    async def close(self) -> None:
        """Let each distinct provider release its resources, in slot order; every provider is
        closed even when one fails, and the first failure is raised afterwards."""
        first_failure: Exception | None = None
        for provider in _distinct(self._slots()):
            try:
                if hasattr(provider, "close"):
                    await provider.close()
            except Exception as exc:
                if first_failure is None:
                    first_failure = exc
                else:
                    logger.error(
                        "Failed to close provider %s", type(provider).__name__, exc_info=exc
                    )
        if first_failure is not None:
            raise first_failure


def _distinct(providers: Sequence[Any]) -> Iterator[Any]:
    """The providers that are set, each object once, at its first slot."""
    seen: set[int] = set()
    for provider in providers:
        if provider is None or id(provider) in seen:
            continue
        seen.add(id(provider))
        yield provider


def _refuse_platform_admin_roles(user_data: UserCreateInput) -> Result[User] | None:
    """No caller of the gateway may hand out platform administration with a new user."""
    for role in user_data.roles:
        if _grants_platform_admin(role):
            return Result.err_from_code(
                ErrorCode.PERMISSION_DENIED, _ERR_PLATFORM_ADMIN_ROLE.format(role=role)
            )
    return None


async def _keep_stored_reserved_metadata(
    user_store: UserStoreProvider, user_id: str, user_data: UserUpdateInput, organization_id: str
) -> UserUpdateInput:
    """``user_data`` with the stored values of the reserved keys added to its metadata, so that
    replacing the metadata never drops what the system set (such as the bootstrap
    administrator's flag)."""
    if user_data.metadata is None:
        return user_data
    stored = await user_store.get_user_by_id(user_id, organization_id=organization_id)
    if stored is None:
        return user_data  # the store's update reports the missing user
    kept = {key: stored.metadata[key] for key in _RESERVED_METADATA_KEYS & stored.metadata.keys()}
    if not kept:
        return user_data
    return user_data.model_copy(update={"metadata": {**user_data.metadata, **kept}})


def _user_created_event(user: User, organization_id: str, message: str) -> AuditEvent:
    return AuditEvent(
        event_type=AuditEventType.USER_CREATED,
        severity=AuditSeverity.INFO,
        user_id=user.id,
        organization_id=organization_id,
        message=message,
    )
