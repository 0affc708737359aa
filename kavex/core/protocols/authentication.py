"""The contract of a back end that establishes who a user is."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import Credentials
from kavex.core.types.mfa import MFAEnrollment, MFAMethod

__all__ = ["AuthenticationProvider"]


@runtime_checkable
class AuthenticationProvider(Protocol):
    """Checks credentials and tokens and runs the MFA steps of a login.

    It answers with the identity as the back end reports it; it neither creates sessions nor
    stores users.
    """

    @property
    def provider_type(self) -> str:
        """The kind of back end, such as "postgresql", "keycloak" or "stackauth"."""
        ...

    @property
    def provider_id(self) -> str:
        """Identifies this provider instance."""
        ...

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        """The identity behind the credentials; never none.

        Raises ``InvalidCredentialsError`` for wrong credentials, ``AuthenticationError`` for any
        other failed authentication, ``ProviderUnavailableError`` when the back end is unreachable.
        """
        ...

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        """The identity behind a token the back end issued; none when it is not valid."""
        ...

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        """Revoke the token; true when it was revoked."""
        ...

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        """Whether a second factor is required for this user."""
        ...

    async def is_mfa_enabled(self, user_id: str, organization_id: str) -> bool:
        """Whether the user has MFA enabled."""
        ...

    async def get_mfa_enrollments(self, user_id: str, organization_id: str) -> list[MFAEnrollment]:
        """All enrolments of the user; empty when there are none."""
        ...

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str
    ) -> MFAEnrollment:
        """Start an enrolment; it stays unverified until ``verify_mfa_enrollment`` succeeds."""
        ...

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str) -> bool:
        """Complete a pending enrolment when the code is right; true on success."""
        ...

    async def remove_mfa_enrollment(self, enrollment_id: str) -> bool:
        """Remove the enrolment; true on success."""
        ...

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None
    ) -> str:
        """Open a challenge for the user and yield its identifier."""
        ...

    async def verify_mfa_challenge(self, challenge_id: str, code: str) -> bool:
        """Check the code of an open challenge in constant time; true on success."""
        ...

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10
    ) -> list[str]:
        """Make ``count`` new backup codes for the user."""
        ...

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str) -> bool:
        """Whether the code is a valid backup code of the user; a valid code is used up."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
