"""The exception hierarchy: codes, default messages, details and refused keywords."""

import pytest

from kavex.core import exceptions as exc
from kavex.core.exceptions import (
    AccountTemporarilyLockedError,
    AuthenticationError,
    AuthorizationError,
    IntegrationNotFoundError,
    InvalidCredentialsError,
    InvalidTokenError,
    KavexError,
    MFAError,
    MFARequiredError,
    NotSupportedError,
    PermissionDeniedError,
    ProviderError,
    RateLimitExceededError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from kavex.core.types.result import ErrorCode


def test_base_error() -> None:
    error = KavexError("boom")
    assert (error.message, error.error_code, error.details, error.args, str(error)) == (
        "boom",
        None,
        {},
        ("boom",),
        "boom",
    )
    passed: dict = {}
    assert KavexError("x", "c", passed).details is not passed


def test_export_list_and_roots() -> None:
    assert len(exc.__all__) == 34 and exc.__all__[0] == "KavexError"
    for name in exc.__all__:
        assert issubclass(getattr(exc, name), KavexError)
    assert not issubclass(UserNotFoundError, AuthorizationError)
    assert not issubclass(NotSupportedError, ProviderError)
    assert UserAlreadyExistsError.__bases__ == (KavexError,)


@pytest.mark.parametrize(
    ("cls", "message", "code"),
    [
        (AuthenticationError, "Authentication failed", "authentication_error"),
        (InvalidCredentialsError, "Invalid credentials", "invalid_credentials"),
        (
            AccountTemporarilyLockedError,
            "Account temporarily locked due to too many failed attempts.",
            "account_temporarily_locked",
        ),
        (
            RateLimitExceededError,
            "Rate limit exceeded. Please try again later.",
            "rate_limit_exceeded",
        ),
        (InvalidTokenError, "Invalid token", "invalid_token"),
        (exc.OrganizationInactiveError, "Organization is inactive", "organization_inactive"),
        (exc.SessionExpiredError, "Session expired", "session_expired"),
        (exc.MFAVerificationError, "MFA verification failed", "mfa_verification_failed"),
        (exc.ProviderUnavailableError, "Provider unavailable", "provider_unavailable"),
        (UserNotFoundError, "User not found", "user_not_found"),
        (exc.SystemRoleError, "Cannot modify system role", "system_role_error"),
        (exc.ConfigurationError, "Configuration error", "configuration_error"),
        (exc.JITProvisioningError, "JIT provisioning failed", "jit_provisioning_error"),
        (NotSupportedError, "Operation not supported by this provider", "not_supported"),
    ],
)
def test_defaults(cls, message, code) -> None:
    error = cls()
    assert (error.message, error.error_code, error.details) == (message, code, {})


@pytest.mark.parametrize(
    ("error", "details"),
    [
        (UserNotFoundError("User not found", "u1"), {"user_id": "u1"}),
        (UserNotFoundError(user_id=""), {}),
        (UserNotFoundError(user_id="u1"), {"user_id": "u1"}),
        (RateLimitExceededError(wait_seconds=0), {"wait_seconds": 0}),
        (PermissionDeniedError(permission="docs:read"), {"permission": "docs:read"}),
        (exc.OrganizationInactiveError(organization_id="o1"), {"organization_id": "o1"}),
        (PermissionDeniedError(permission=""), {}),
        (MFARequiredError(challenge_id="c1", details=None), {"challenge_id": "c1"}),
        (
            NotSupportedError(operation="create_role", provider="stackauth"),
            {"operation": "create_role", "provider": "stackauth"},
        ),
    ],
)
def test_detail_fields(error: KavexError, details: dict) -> None:
    assert error.details == details
    assert list(error.details) == list(details)
    assert error.message == type(error)().message


@pytest.mark.parametrize(
    ("organization_id", "message"),
    [(None, "API key not found: k-1"), ("org-1", "API key not found: k-1 in organization org-1")],
)
def test_a_missing_api_key(organization_id: str | None, message: str) -> None:
    error = exc.ApiKeyNotFoundError("k-1", organization_id)
    assert (error.message, error.error_code, error.details) == (
        message,
        ErrorCode.API_KEY_NOT_FOUND.value,
        {"key_id": "k-1"},
    )


def test_details_mapping_is_kept_and_written_into() -> None:
    given = {"first": 1}
    error = IntegrationNotFoundError(
        integration_id="i1", connector="", user_identifier="me", details=given
    )
    assert error.details is given
    assert list(given) == ["first", "integration_id", "user_identifier"]
    existing = {"user_id": "old"}
    assert UserNotFoundError(user_id="new", details=existing).details == {"user_id": "new"}
    kept = {"k": "v"}
    assert UserAlreadyExistsError(details=kept).details is kept


def test_family_catching() -> None:
    with pytest.raises(AuthorizationError):
        raise PermissionDeniedError(permission="p")
    with pytest.raises(MFAError):
        raise MFARequiredError(challenge_id="c")
    with pytest.raises(AuthenticationError):
        raise exc.OrganizationInactiveError()


def test_replaceable_and_fixed_codes() -> None:
    assert InvalidCredentialsError(error_code="custom").error_code == "custom"
    assert AuthenticationError(error_code=None).error_code is None
    for cls in (UserAlreadyExistsError, IntegrationNotFoundError):
        with pytest.raises(TypeError):
            cls(error_code="x")
    with pytest.raises(TypeError):
        InvalidTokenError(unexpected=True)
    with pytest.raises(TypeError):
        AuthenticationError(other=1)
