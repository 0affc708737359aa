"""The library's domain exceptions, rooted at ``KavexError``.

Messages are the caller's text or a fixed default. A message may name the ids of the records
it concerns (a user's, an organisation's, a key's): an id is no secret, and it is what an
operator needs to find the record. Context meant for code rather than a person goes into
``details``. A secret (a password, a token, a key's value) appears in neither.
"""

from __future__ import annotations

from typing import Any

from kavex.core.caller_text import shown_text

__all__ = [
    "KavexError",
    "AuthenticationError",
    "InvalidCredentialsError",
    "InvalidTokenError",
    "OrganizationInactiveError",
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
    "IntegrationNotFoundError",
    "IntegrationAlreadyExistsError",
    "NotSupportedError",
    "ApiKeyNotFoundError",
]


def _details(kwargs: dict[str, Any], **fields: Any) -> dict[str, Any]:
    """Take the caller's details mapping out of ``kwargs`` (or start a new one) and write into it
    each field whose value was given; a key the caller already holds keeps its place."""
    target = kwargs.pop("details", None)
    if target is None:
        target = {}
    for name, value in fields.items():
        if value is not _UNSET:
            target[name] = value
    return target


_UNSET: Any = object()


def _truthy(value: Any) -> Any:
    return value if value else _UNSET


def _given(value: Any) -> Any:
    return _UNSET if value is None else value


class KavexError(Exception):
    """Base of every Kavex exception: a message, a string code and context details."""

    def __init__(
        self,
        message: str,
        error_code: str | None = None,
        details: dict[str, Any] | None = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.error_code = error_code
        self.details: dict[str, Any] = details if details else {}


class AuthenticationError(KavexError):
    """Authentication failed. The caller may replace the code."""

    def __init__(self, message: str = "Authentication failed", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "authentication_error")
        super().__init__(message, code, **kwargs)


class InvalidCredentialsError(AuthenticationError):
    """The credentials are invalid."""

    def __init__(self, message: str = "Invalid credentials", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "invalid_credentials")
        super().__init__(message, **kwargs)


class AccountTemporarilyLockedError(AuthenticationError):
    """The account is locked for a time: failed logins or MFA attempts, or a security policy,
    also when an outside identity provider reports the lockout."""

    def __init__(
        self,
        message: str = "Account temporarily locked due to too many failed attempts.",
        wait_seconds: int | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(kwargs, wait_seconds=_given(wait_seconds))
        kwargs.setdefault("error_code", "account_temporarily_locked")
        super().__init__(message, details=details, **kwargs)


class RateLimitExceededError(AuthenticationError):
    """Request rate limiting was triggered (throttling, an HTTP 429); a lockout after failed
    logins is ``AccountTemporarilyLockedError`` instead."""

    def __init__(
        self,
        message: str = "Rate limit exceeded. Please try again later.",
        wait_seconds: int | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(kwargs, wait_seconds=_given(wait_seconds))
        kwargs.setdefault("error_code", "rate_limit_exceeded")
        super().__init__(message, details=details, **kwargs)


class InvalidTokenError(AuthenticationError):
    """The token is invalid."""

    def __init__(self, message: str = "Invalid token", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "invalid_token")
        super().__init__(message, **kwargs)


class OrganizationInactiveError(AuthenticationError):
    """The organisation a login or credential belongs to is inactive: nothing of it is admitted
    until it is reactivated."""

    def __init__(
        self,
        message: str = "Organization is inactive",
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> None:
        kwargs["details"] = _details(kwargs, organization_id=_truthy(organization_id))
        kwargs.setdefault("error_code", "organization_inactive")
        super().__init__(message, **kwargs)


class AuthorizationError(KavexError):
    """Authorisation failed. The caller may replace the code."""

    def __init__(self, message: str = "Authorization failed", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "authorization_error")
        super().__init__(message, code, **kwargs)


class PermissionDeniedError(AuthorizationError):
    """A permission was denied."""

    def __init__(
        self, message: str = "Permission denied", permission: str | None = None, **kwargs: Any
    ) -> None:
        details = _details(kwargs, permission=_truthy(permission))
        kwargs.setdefault("error_code", "permission_denied")
        super().__init__(message, details=details, **kwargs)


class UserNotFoundError(KavexError):
    """A user was not found."""

    def __init__(
        self, message: str = "User not found", user_id: str | None = None, **kwargs: Any
    ) -> None:
        details = _details(kwargs, user_id=_truthy(user_id))
        super().__init__(message, error_code="user_not_found", details=details, **kwargs)


class UserAlreadyExistsError(KavexError):
    """A user to be created already exists."""

    def __init__(self, message: str = "User already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="user_already_exists", **kwargs)


class OrganizationNotFoundError(KavexError):
    """An organisation was not found."""

    def __init__(
        self,
        message: str = "Organization not found",
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(kwargs, organization_id=_truthy(organization_id))
        super().__init__(message, error_code="organization_not_found", details=details, **kwargs)


class OrganizationAlreadyExistsError(KavexError):
    """An organisation to be created already exists."""

    def __init__(self, message: str = "Organization already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="organization_already_exists", **kwargs)


class RoleNotFoundError(KavexError):
    """A role was not found."""

    def __init__(self, message: str = "Role not found", **kwargs: Any) -> None:
        super().__init__(message, error_code="role_not_found", **kwargs)


class RoleAlreadyExistsError(KavexError):
    """A role to be created already exists."""

    def __init__(self, message: str = "Role already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="role_already_exists", **kwargs)


class SystemRoleError(KavexError):
    """A system role was to be modified."""

    def __init__(self, message: str = "Cannot modify system role", **kwargs: Any) -> None:
        super().__init__(message, error_code="system_role_error", **kwargs)


class PermissionNotFoundError(KavexError):
    """A permission was not found."""

    def __init__(self, message: str = "Permission not found", **kwargs: Any) -> None:
        super().__init__(message, error_code="permission_not_found", **kwargs)


class PermissionAlreadyExistsError(KavexError):
    """A permission to be created already exists."""

    def __init__(self, message: str = "Permission already exists", **kwargs: Any) -> None:
        super().__init__(message, error_code="permission_already_exists", **kwargs)


class SystemPermissionError(KavexError):
    """A system permission was to be modified."""

    def __init__(self, message: str = "Cannot modify system permission", **kwargs: Any) -> None:
        super().__init__(message, error_code="system_permission_error", **kwargs)


class SessionError(KavexError):
    """A session operation failed. The caller may replace the code."""

    def __init__(self, message: str = "Session error", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "session_error")
        super().__init__(message, code, **kwargs)


class SessionExpiredError(SessionError):
    """The session has expired."""

    def __init__(self, message: str = "Session expired", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "session_expired")
        super().__init__(message, **kwargs)


class MFAError(KavexError):
    """An MFA operation failed. The caller may replace the code."""

    def __init__(self, message: str = "MFA error", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "mfa_error")
        super().__init__(message, code, **kwargs)


class MFARequiredError(MFAError):
    """MFA is required but was not provided."""

    def __init__(
        self,
        message: str = "MFA verification required",
        challenge_id: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(kwargs, challenge_id=_truthy(challenge_id))
        kwargs.setdefault("error_code", "mfa_required")
        super().__init__(message, details=details, **kwargs)


class MFAVerificationError(MFAError):
    """MFA verification failed."""

    def __init__(self, message: str = "MFA verification failed", **kwargs: Any) -> None:
        kwargs.setdefault("error_code", "mfa_verification_failed")
        super().__init__(message, **kwargs)


class ProviderError(KavexError):
    """A provider operation failed. The caller may replace the code."""

    def __init__(self, message: str = "Provider error", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "provider_error")
        super().__init__(message, code, **kwargs)


class ProviderUnavailableError(ProviderError):
    """The provider cannot be reached now: no answer about the credential or right was had.

    Raised by a provider whose back end is unreachable, never for a bad credential. A web edge
    answers it with 503; ``provider`` (kept in ``details``) names who failed, for the log.
    """

    def __init__(
        self, message: str = "Provider unavailable", provider: str | None = None, **kwargs: Any
    ) -> None:
        kwargs.setdefault("error_code", "provider_unavailable")
        kwargs["details"] = _details(kwargs, provider=_truthy(provider))
        super().__init__(message, **kwargs)

    @property
    def provider(self) -> str:
        """The provider that could not be reached, or "unknown"."""
        return str(self.details.get("provider") or "unknown")


class ConfigurationError(KavexError):
    """The configuration is wrong. The caller may replace the code."""

    def __init__(self, message: str = "Configuration error", **kwargs: Any) -> None:
        code = kwargs.pop("error_code", "configuration_error")
        super().__init__(message, code, **kwargs)


class JITProvisioningError(KavexError):
    """Just-in-time provisioning of a user failed."""

    def __init__(self, message: str = "JIT provisioning failed", **kwargs: Any) -> None:
        super().__init__(message, error_code="jit_provisioning_error", **kwargs)


class IdentityAlreadyLinkedError(KavexError):
    """An external identity is already linked to another user."""

    def __init__(self, message: str = "Identity already linked", **kwargs: Any) -> None:
        super().__init__(message, error_code="identity_already_linked", **kwargs)


class ValidationError(KavexError):
    """Validation failed."""

    def __init__(self, message: str = "Validation error", **kwargs: Any) -> None:
        super().__init__(message, error_code="validation_error", **kwargs)


class IntegrationNotFoundError(KavexError):
    """No third-party integration exists for the organisation, user, connector and
    user identifier named."""

    def __init__(
        self,
        message: str = "Integration not found",
        integration_id: str | None = None,
        connector: str | None = None,
        user_identifier: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(
            kwargs,
            integration_id=_truthy(integration_id),
            connector=_truthy(connector),
            user_identifier=_truthy(user_identifier),
        )
        super().__init__(message, error_code="integration_not_found", details=details, **kwargs)


class IntegrationAlreadyExistsError(KavexError):
    """An integration with the same composite key already exists."""

    def __init__(
        self,
        message: str = "Integration already exists",
        connector: str | None = None,
        user_identifier: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(
            kwargs, connector=_truthy(connector), user_identifier=_truthy(user_identifier)
        )
        super().__init__(
            message, error_code="integration_already_exists", details=details, **kwargs
        )


class NotSupportedError(KavexError):
    """The provider does not support the operation, so it fails openly."""

    def __init__(
        self,
        message: str = "Operation not supported by this provider",
        operation: str | None = None,
        provider: str | None = None,
        **kwargs: Any,
    ) -> None:
        details = _details(kwargs, operation=_truthy(operation), provider=_truthy(provider))
        super().__init__(message, error_code="not_supported", details=details, **kwargs)


class ApiKeyNotFoundError(KavexError):
    """No key of that id (within the organisation, when one is named)."""

    def __init__(self, key_id: str, organization_id: str | None = None) -> None:
        where = "" if organization_id is None else f" in organization {shown_text(organization_id)}"
        super().__init__(
            f"API key not found: {shown_text(key_id)}{where}",
            error_code="api_key_not_found",
            details={"key_id": key_id},
        )
