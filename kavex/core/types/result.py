"""Outcome values: ``Result`` with its ``Error`` and ``ErrorCode``, and the login outcome."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from enum import Enum
from typing import TYPE_CHECKING, Any, Generic, TypeVar

if TYPE_CHECKING:
    from kavex.core.types.auth import AuthToken, ExternalIdentity
    from kavex.core.types.user import User

__all__ = ["ErrorCode", "Error", "Result", "AuthenticationResult"]

T = TypeVar("T")
U = TypeVar("U")

_MFA_MESSAGE = "MFA verification required"


class ErrorCode(str, Enum):
    """Machine-readable codes of a failed ``Result``."""

    # Configuration: a required provider is missing or misconfigured
    NO_AUTH_PROVIDER = "no_auth_provider"
    NO_USER_STORE = "no_user_store"
    NO_SESSION_PROVIDER = "no_session_provider"
    NO_API_KEY_PROVIDER = "no_api_key_provider"
    NO_DPOP_PROVIDER = "no_dpop_provider"
    CONFIGURATION_ERROR = "configuration_error"
    # Authentication
    AUTHENTICATION_FAILED = "authentication_failed"
    INVALID_CREDENTIALS = "invalid_credentials"
    INVALID_TOKEN = "invalid_token"
    ACCOUNT_LOCKED = "account_locked"
    RATE_LIMITED = "rate_limited"
    # MFA
    MFA_REQUIRED = "mfa_required"
    MFA_VERIFICATION_FAILED = "mfa_verification_failed"
    MFA_NOT_CONFIGURED = "mfa_not_configured"
    # Sessions
    SESSION_ERROR = "session_error"
    SESSION_EXPIRED = "session_expired"
    SESSION_NOT_FOUND = "session_not_found"
    # Users
    USER_NOT_FOUND = "user_not_found"
    USER_ALREADY_EXISTS = "user_already_exists"
    # API keys
    API_KEY_NOT_FOUND = "api_key_not_found"
    API_KEY_INVALID = "api_key_invalid"
    API_KEY_EXPIRED = "api_key_expired"
    API_KEY_REVOKED = "api_key_revoked"
    # Authorisation
    PERMISSION_DENIED = "permission_denied"
    # Providers
    PROVIDER_UNAVAILABLE = "provider_unavailable"
    PROVIDER_ERROR = "provider_error"
    # DPoP; the nonce code is the one RFC 9449 defines
    INVALID_DPOP_PROOF = "invalid_dpop_proof"
    DPOP_NONCE_REQUIRED = "use_dpop_nonce"
    DPOP_KEY_MISMATCH = "dpop_key_mismatch"
    DPOP_REQUIRED = "dpop_required"
    # Agents
    AGENT_NOT_FOUND = "agent_not_found"
    AGENT_ALREADY_EXISTS = "agent_already_exists"
    AGENT_REVOKED = "agent_revoked"
    AGENT_SUSPENDED = "agent_suspended"
    NO_AGENT_PROVIDER = "no_agent_provider"
    # Delegation
    SCOPE_ESCALATION_DENIED = "scope_escalation_denied"
    DELEGATION_DEPTH_EXCEEDED = "delegation_depth_exceeded"
    TASK_BINDING_VIOLATION = "task_binding_violation"
    DELEGATION_TOKEN_EXPIRED = "delegation_token_expired"
    DELEGATION_TOKEN_INVALID = "delegation_token_invalid"
    INVALID_DELEGATION_CHAIN = "invalid_delegation_chain"
    RESOURCE_CONSTRAINT_VIOLATION = "resource_constraint_violation"
    # Organisations
    ORGANIZATION_NOT_FOUND = "organization_not_found"
    ORGANIZATION_INACTIVE = "organization_inactive"
    # SSO partners
    PARTNER_NOT_FOUND = "partner_not_found"
    PARTNER_INACTIVE = "partner_inactive"
    INVALID_PARTNER_SIGNATURE = "invalid_partner_signature"
    PARTNER_ALREADY_EXISTS = "partner_already_exists"
    NO_PARTNER_REGISTRY = "no_partner_registry"
    SIGNATURE_EXPIRED = "signature_expired"
    EMAIL_DOMAIN_NOT_ALLOWED = "email_domain_not_allowed"
    ORIGIN_NOT_ALLOWED = "origin_not_allowed"
    SOURCE_IP_NOT_ALLOWED = "source_ip_not_allowed"
    MAX_USERS_EXCEEDED = "max_users_exceeded"
    # Internal
    INTERNAL_ERROR = "internal_error"
    VALIDATION_ERROR = "validation_error"
    INVALID_STATE = "invalid_state"


@dataclass(frozen=True)
class Error:
    """A coded failure with a message for people."""

    code: ErrorCode
    message: str
    details: dict[str, Any] = field(default_factory=dict)
    cause: BaseException | None = None

    @classmethod
    def from_code(
        cls,
        code: ErrorCode,
        message: str | None = None,
        details: dict[str, Any] | None = None,
    ) -> Error:
        return cls(code=code, message=message or code.value, details=details or {})

    @classmethod
    def from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Error:
        return cls(code=code, message=str(exc), details=details or {}, cause=exc)


@dataclass
class Result(Generic[T]):
    """A success value or an ``Error``; the state is decided by the error alone."""

    _value: T | None = None
    _error: Error | None = None

    @classmethod
    def ok(cls, value: T) -> Result[T]:
        return cls(_value=value)

    @classmethod
    def err(cls, error: Error) -> Result[T]:
        return cls(_error=error)

    @classmethod
    def err_from_code(
        cls, code: ErrorCode, message: str, details: dict[str, Any] | None = None
    ) -> Result[T]:
        return cls(_error=Error(code=code, message=message, details=details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Result[T]:
        return cls(_error=Error.from_exception(exc, code, details))

    @property
    def is_ok(self) -> bool:
        return self._error is None

    @property
    def is_err(self) -> bool:
        return self._error is not None

    @property
    def value(self) -> T:
        if self._error is not None:
            raise ValueError(f"Cannot get value from error Result: {self._error.message}")
        return self._value  # type: ignore[return-value]

    @property
    def error(self) -> Error:
        if self._error is None:
            raise ValueError("Cannot get error from success Result")
        return self._error

    def unwrap(self) -> T:
        return self.value

    def unwrap_or(self, default: T) -> T:
        return self._value if self._error is None else default  # type: ignore[return-value]

    def unwrap_or_else(self, default_fn: Callable[[Error], T]) -> T:
        if self._error is None:
            return self._value  # type: ignore[return-value]
        return default_fn(self._error)

    def map(self, fn: Callable[[T], U]) -> Result[U]:
        if self._error is None:
            return Result.ok(fn(self._value))  # type: ignore[arg-type]
        return Result(_error=self._error)

    def map_err(self, fn: Callable[[Error], Error]) -> Result[T]:
        if self._error is None:
            return Result.ok(self._value)  # type: ignore[arg-type]
        return Result.err(fn(self._error))

    def and_then(self, fn: Callable[[T], Result[U]]) -> Result[U]:
        if self._error is None:
            return fn(self._value)  # type: ignore[arg-type]
        return Result(_error=self._error)

    def or_else(self, fn: Callable[[Error], Result[T]]) -> Result[T]:
        if self._error is None:
            return self
        return fn(self._error)


def _mfa_error(challenge_id: str | None) -> Error:
    return Error(
        code=ErrorCode.MFA_REQUIRED, message=_MFA_MESSAGE, details={"challenge_id": challenge_id}
    )


@dataclass
class AuthenticationResult:
    """The outcome of a login: a success, a failure, or a pending second factor."""

    _error: Error | None = None
    _user: User | None = None
    _token: AuthToken | None = None
    _external_identity: ExternalIdentity | None = None
    _requires_mfa: bool = False
    _mfa_challenge_id: str | None = None
    _metadata: dict[str, Any] = field(default_factory=dict)

    @classmethod
    def success(
        cls,
        user: User | None,
        token: AuthToken | None,
        external_identity: ExternalIdentity | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(
            _user=user,
            _token=token,
            _external_identity=external_identity,
            _metadata=metadata or {},
        )

    @classmethod
    def err(cls, error: Error) -> AuthenticationResult:
        return cls(_error=error)

    @classmethod
    def err_from_code(
        cls, code: ErrorCode, message: str, details: dict[str, Any] | None = None
    ) -> AuthenticationResult:
        return cls(_error=Error(code=code, message=message, details=details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(_error=Error.from_exception(exc, code, details))

    @classmethod
    def mfa_required(
        cls,
        challenge_id: str,
        external_identity: ExternalIdentity | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        return cls(
            _error=_mfa_error(challenge_id),
            _external_identity=external_identity,
            _requires_mfa=True,
            _mfa_challenge_id=challenge_id,
            _metadata=metadata or {},
        )

    @property
    def is_ok(self) -> bool:
        return self._error is None and not self._requires_mfa

    @property
    def is_err(self) -> bool:
        return self._error is not None or self._requires_mfa

    @property
    def requires_mfa(self) -> bool:
        return self._requires_mfa

    @property
    def error(self) -> Error:
        if self._error is None:
            if not self._requires_mfa:
                raise ValueError("Cannot get error from success AuthenticationResult")
            return _mfa_error(self._mfa_challenge_id)
        return self._error

    @property
    def user(self) -> User | None:
        if not self.is_ok:
            raise ValueError("Cannot get user from failed AuthenticationResult")
        return self._user

    @property
    def token(self) -> AuthToken | None:
        if not self.is_ok:
            raise ValueError("Cannot get token from failed AuthenticationResult")
        return self._token

    @property
    def external_identity(self) -> ExternalIdentity | None:
        return self._external_identity

    @property
    def mfa_challenge_id(self) -> str | None:
        return self._mfa_challenge_id

    @property
    def metadata(self) -> dict[str, Any]:
        return self._metadata

    def unwrap(self) -> tuple[User | None, AuthToken | None]:
        if self.is_ok:
            return self._user, self._token
        if self._requires_mfa:
            raise ValueError("Cannot unwrap: MFA verification required")
        assert self._error is not None
        raise ValueError(f"Cannot unwrap: {self._error.message}")
