"""The contract of a back end that keeps users' sessions."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from kavex.core.types.auth import AuthToken, SessionInfo
from kavex.core.types.user import User

__all__ = ["SessionProvider"]


@runtime_checkable
class SessionProvider(Protocol):
    """Issues, checks, renews and revokes session tokens for users already identified.

    A failed check, refresh or revocation is answered by none or false, not by raising; a
    provider may refuse a session of an inactive organisation with
    ``OrganizationInactiveError`` instead, which the gateway answers as an error result.

    A provider may also offer ``create_login_session(user, organization_id, identity)``,
    which the gateway's logins use in place of ``create_session`` when it is there: it opens
    the session of a login that yielded ``identity``, and may refuse it (an
    ``AuthenticationError``) when what the login verified no longer holds.
    """

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """Open a session and yield its tokens.

        With ``dpop_thumbprint`` the access token carries ``cnf.jkt`` and the bundle's
        ``token_type`` is "DPoP"; without it an ordinary bearer token is issued.
        """
        ...

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        """The user of a valid session of the access token; none otherwise."""
        ...

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        """New tokens for the session of the refresh token; none when the refresh fails."""
        ...

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """Revoke the session of the access token; true when it was revoked."""
        ...

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        """Revoke every session of the user; yields how many were revoked."""
        ...

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        """The user's active sessions; empty when there are none."""
        ...

    async def health_check(self) -> bool:
        """True when the back end is available."""
        ...
