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
    """The gateway has no authentication provider. A server fault: report it; retrying will not help."""
    NO_USER_STORE = "no_user_store"
    """The gateway has no user store. A server fault: report it."""
    NO_SESSION_PROVIDER = "no_session_provider"
    """The gateway has no session provider. A server fault: report it."""
    NO_API_KEY_PROVIDER = "no_api_key_provider"
    """The gateway has no API key provider. A server fault: report it."""
    NO_DPOP_PROVIDER = "no_dpop_provider"
    """The gateway has no DPoP provider, so it cannot check proofs. A server fault: report it."""
    CONFIGURATION_ERROR = "configuration_error"
    """A setting is missing or unusable. A server fault: the operator mends the setting."""
    # Authentication
    AUTHENTICATION_FAILED = "authentication_failed"
    """The login failed without a more precise reason. Check the credentials and try again."""
    INVALID_CREDENTIALS = "invalid_credentials"
    """The username, password or key is wrong. Ask the user again; do not retry as is."""
    INVALID_TOKEN = "invalid_token"
    """The token is malformed, expired or revoked. Log in again to get a new one."""
    ACCOUNT_LOCKED = "account_locked"
    """Too many failed logins locked the account for a while. Wait, then try again."""
    RATE_LIMITED = "rate_limited"
    """Too many attempts in a short time. Wait the time the answer gives, then try again."""
    # MFA
    MFA_REQUIRED = "mfa_required"
    """The password was right and a second factor is due. Send the code with the challenge id in the details."""
    MFA_VERIFICATION_FAILED = "mfa_verification_failed"
    """The second-factor code was wrong. Ask the user for a new code."""
    MFA_NOT_CONFIGURED = "mfa_not_configured"
    """The user has no second factor set up. Set one up first."""
    # Sessions
    SESSION_ERROR = "session_error"
    """The session could not be checked or changed. Log in again."""
    SESSION_EXPIRED = "session_expired"
    """The session has ended. Log in again."""
    SESSION_NOT_FOUND = "session_not_found"
    """No such session: it was revoked or never existed. Log in again."""
    # Users
    USER_NOT_FOUND = "user_not_found"
    """No such user in the organisation named. Check the id and the organisation."""
    USER_ALREADY_EXISTS = "user_already_exists"
    """An account of the organisation already holds this username or address. Choose another, or use that account."""
    # API keys
    API_KEY_NOT_FOUND = "api_key_not_found"
    """No such API key. Check the key id."""
    API_KEY_INVALID = "api_key_invalid"
    """The API key is unknown or malformed. Use a key the service issued."""
    API_KEY_EXPIRED = "api_key_expired"
    """The API key has expired. Ask for a new key."""
    API_KEY_REVOKED = "api_key_revoked"
    """The API key was revoked. Ask for a new key."""
    # Authorisation
    PERMISSION_DENIED = "permission_denied"
    """The caller is known but lacks the permission, role or scope the call needs. Do not retry; ask for the grant."""
    # Providers
    PROVIDER_UNAVAILABLE = "provider_unavailable"
    """A provider (the database, Keycloak, Stack Auth) could not be reached: nothing was refused. Retry later, after Retry-After where given."""
    PROVIDER_ERROR = "provider_error"
    """A provider answered with a fault of its own. A server fault: report it."""
    # DPoP; the nonce code is the one RFC 9449 defines
    INVALID_DPOP_PROOF = "invalid_dpop_proof"
    """The DPoP proof is malformed, replayed, too old or for another request. Sign a new proof for this request."""
    DPOP_NONCE_REQUIRED = "use_dpop_nonce"
    """The server wants its nonce in the proof. Sign again with the DPoP-Nonce the answer carries."""
    DPOP_KEY_MISMATCH = "dpop_key_mismatch"
    """The proof is signed by another key than the one the token is bound to. Sign with the bound key."""
    DPOP_REQUIRED = "dpop_required"
    """The token is bound to a key and came without a proof. Send it under the DPoP scheme with a proof."""
    # Agents
    AGENT_NOT_FOUND = "agent_not_found"
    """No such agent. Check the agent id and the organisation."""
    AGENT_ALREADY_EXISTS = "agent_already_exists"
    """An agent with this name or client id exists. Choose another."""
    AGENT_REVOKED = "agent_revoked"
    """The agent was revoked, and with it every delegation to it. Register a new agent."""
    AGENT_SUSPENDED = "agent_suspended"
    """The agent is suspended. Wait until an administrator reactivates it."""
    NO_AGENT_PROVIDER = "no_agent_provider"
    """The gateway has no agent provider. A server fault: report it."""
    # Delegation
    SCOPE_ESCALATION_DENIED = "scope_escalation_denied"
    """The delegation asked for scopes the delegator does not hold. Ask for fewer scopes."""
    DELEGATION_DEPTH_EXCEEDED = "delegation_depth_exceeded"
    """The chain would be longer than the agent's delegation depth allows. Delegate from higher up the chain."""
    TASK_BINDING_VIOLATION = "task_binding_violation"
    """The delegation token is bound to another task. Use a token issued for this task."""
    DELEGATION_TOKEN_EXPIRED = "delegation_token_expired"
    """The delegation token has expired. Ask the delegator for a new one."""
    DELEGATION_TOKEN_INVALID = "delegation_token_invalid"
    """The delegation token is malformed or not one this service issued. Ask for a new one."""
    INVALID_DELEGATION_CHAIN = "invalid_delegation_chain"
    """A link of the chain no longer stands (a revoked agent, a deactivated user, an ended session) or belongs to another organisation. Start a new delegation."""
    RESOURCE_CONSTRAINT_VIOLATION = "resource_constraint_violation"
    """The request is outside the resources the delegation allows. Ask for a delegation that covers it."""
    # Organisations
    ORGANIZATION_NOT_FOUND = "organization_not_found"
    """No such organisation. Check the organisation id."""
    ORGANIZATION_INACTIVE = "organization_inactive"
    """The organisation is deactivated: none of its credentials is accepted. An administrator must reactivate it."""
    # SSO partners
    PARTNER_NOT_FOUND = "partner_not_found"
    """No such SSO partner. Check the consumer key."""
    PARTNER_INACTIVE = "partner_inactive"
    """The SSO partner is deactivated. An administrator must reactivate it."""
    INVALID_PARTNER_SIGNATURE = "invalid_partner_signature"
    """The partner's request signature does not match. Sign with the partner's current secret."""
    PARTNER_ALREADY_EXISTS = "partner_already_exists"
    """A partner with this consumer key exists. Choose another."""
    NO_PARTNER_REGISTRY = "no_partner_registry"
    """The gateway has no SSO partner registry. A server fault: report it."""
    SIGNATURE_EXPIRED = "signature_expired"
    """The partner's signed request is too old. Sign a new request."""
    EMAIL_DOMAIN_NOT_ALLOWED = "email_domain_not_allowed"
    """The address's domain is not one the partner may sign in. Use an allowed address."""
    ORIGIN_NOT_ALLOWED = "origin_not_allowed"
    """The request's origin is not one the partner allows. Call from an allowed origin."""
    SOURCE_IP_NOT_ALLOWED = "source_ip_not_allowed"
    """The request's address is not one the partner allows. Call from an allowed address."""
    MAX_USERS_EXCEEDED = "max_users_exceeded"
    """The partner has reached its number of users. Ask an administrator to raise it."""
    # Internal
    INTERNAL_ERROR = "internal_error"
    """An unexpected fault; the log says more. A server fault: report it."""
    VALIDATION_ERROR = "validation_error"
    """An argument was refused (a malformed id, scope or value). Mend the input; do not retry as is."""
    INVALID_STATE = "invalid_state"
    """The operation does not fit the record's present state. Read the record again and decide anew."""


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
        """An error of ``code``; its message is ``message``, else the code's value."""
        return cls(code=code, message=message or code.value, details=details or {})

    @classmethod
    def from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Error:
        """An error of ``code`` whose message is ``exc``'s text and whose cause is ``exc``."""
        return cls(code=code, message=str(exc), details=details or {}, cause=exc)


@dataclass
class Result(Generic[T]):
    """A success value or an ``Error``; the state is decided by the error alone."""

    _value: T | None = None
    _error: Error | None = None

    @classmethod
    def ok(cls, value: T) -> Result[T]:
        """A success holding ``value``."""
        return cls(_value=value)

    @classmethod
    def err(cls, error: Error) -> Result[T]:
        """A failure holding ``error``."""
        return cls(_error=error)

    @classmethod
    def err_from_code(
        cls, code: ErrorCode, message: str, details: dict[str, Any] | None = None
    ) -> Result[T]:
        """A failure with a new ``Error`` of ``code`` and ``message``."""
        return cls(_error=Error(code=code, message=message, details=details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> Result[T]:
        """A failure whose error carries ``exc`` as its cause and its text as its message."""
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
        """The success value; ``ValueError`` for a failure."""
        return self.value

    def unwrap_or(self, default: T) -> T:
        """The success value, else ``default``."""
        return self._value if self._error is None else default  # type: ignore[return-value]

    def unwrap_or_else(self, default_fn: Callable[[Error], T]) -> T:
        """The success value, else what ``default_fn`` makes of the error."""
        if self._error is None:
            return self._value  # type: ignore[return-value]
        return default_fn(self._error)

    def map(self, fn: Callable[[T], U]) -> Result[U]:
        """A success's value passed through ``fn``; a failure as it is."""
        if self._error is None:
            return Result.ok(fn(self._value))  # type: ignore[arg-type]
        return Result(_error=self._error)

    def map_err(self, fn: Callable[[Error], Error]) -> Result[T]:
        """A failure's error passed through ``fn``; a success as it is."""
        if self._error is None:
            return Result.ok(self._value)  # type: ignore[arg-type]
        return Result.err(fn(self._error))

    def and_then(self, fn: Callable[[T], Result[U]]) -> Result[U]:
        """The result ``fn`` gives for a success's value; a failure as it is."""
        if self._error is None:
            return fn(self._value)  # type: ignore[arg-type]
        return Result(_error=self._error)

    def or_else(self, fn: Callable[[Error], Result[T]]) -> Result[T]:
        """The result ``fn`` gives for a failure's error; a success as it is."""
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
        """A successful login: the user, the token issued and, for an outside provider, the identity
        it reported."""
        return cls(
            _user=user,
            _token=token,
            _external_identity=external_identity,
            _metadata=metadata or {},
        )

    @classmethod
    def err(cls, error: Error) -> AuthenticationResult:
        """A failed login with ``error``."""
        return cls(_error=error)

    @classmethod
    def err_from_code(
        cls, code: ErrorCode, message: str, details: dict[str, Any] | None = None
    ) -> AuthenticationResult:
        """A failed login with a new ``Error`` of ``code`` and ``message``."""
        return cls(_error=Error(code=code, message=message, details=details or {}))

    @classmethod
    def err_from_exception(
        cls,
        exc: BaseException,
        code: ErrorCode = ErrorCode.INTERNAL_ERROR,
        details: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        """A failed login whose error carries ``exc`` as its cause and its text as its message."""
        return cls(_error=Error.from_exception(exc, code, details))

    @classmethod
    def mfa_required(
        cls,
        challenge_id: str,
        external_identity: ExternalIdentity | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> AuthenticationResult:
        """A login whose password was right and whose second factor is due; ``challenge_id`` names
        the challenge to answer."""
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
        """The user and the token of a successful login; ``ValueError`` for a failure or a pending
        second factor."""
        if self.is_ok:
            return self._user, self._token
        if self._requires_mfa:
            raise ValueError("Cannot unwrap: MFA verification required")
        assert self._error is not None
        raise ValueError(f"Cannot unwrap: {self._error.message}")
