"""Native password login, password change and reset, and the MFA operations of the
authentication protocol, which the native store does not support."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from sqlalchemy import select

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.exceptions import InvalidCredentialsError, UserNotFoundError
from kavex.core.no_mfa import NoMFA
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.auth import ExternalIdentity
from kavex.providers.native.column_values import key_is
from kavex.providers.native.email_match import email_is
from kavex.providers.native.local_passwords import (
    CREDENTIAL_SEAL,
    check_new_password,
    credential_seal,
    new_password_hash,
    password_matches,
    require_auth_hosting,
    require_unchanged_password,
    store_password,
)
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.models import LocalCredentialModel, UserModel
from kavex.providers.native.organization_scope import at_home
from kavex.providers.native.organization_state import refuse_inactive_organization
from kavex.providers.native.read_only import read_outside_transaction

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

    from kavex.core.types.inputs import Credentials
    from kavex.core.types.user import User
    from kavex.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

_ERR_INVALID_CREDENTIALS = "Invalid credentials"
_MFA_NOT_IMPLEMENTED = {
    "enroll_mfa": "MFA enrollment is not implemented",
    "create_mfa_challenge": "MFA challenges are not implemented",
}

# A hash of a random password nobody knows, made with the parameters of stored hashes: a login
# that cannot succeed (no such user, no password, inactive) still pays one full verification,
# so neither the answer nor its timing tells which accounts exist.
_DUMMY_PASSWORD_HASH = "$argon2id$v=19$m=65536,t=3,p=4$8z6H8D6ndE7J+Z/zHkNIyQ$VKYp9paxB3lr3x1GtYReW9vXa8U8Xe/T2oh0dG402dY"


def _refusal(user: UserModel | None, hashed: str | None, matches: bool) -> str | None:
    """Why a login is refused (for the log only), or none when it succeeds."""
    if user is None:
        return "unknown user"
    if hashed is None:
        return "no local password"
    if not user.is_active:
        return "inactive user"
    return None if matches else "wrong password"


@checks_text_arguments
class NativeAuthMixin(NoMFA):
    """Password login against the native store's local credentials.

    Needs from the base mixin: ``config``, ``_session_factory``, ``_ensure_tables`` and the
    ``provider_type`` and ``provider_id`` ("postgresql") its identities carry; from the session
    mixin on the same object: ``validate_session`` and ``revoke_session``.
    """

    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    if TYPE_CHECKING:

        async def _ensure_tables(self) -> None: ...

        async def validate_session(
            self, access_token: str, organization_id: str
        ) -> User | None: ...

        async def revoke_session(self, access_token: str, organization_id: str) -> bool: ...

        @property
        def provider_type(self) -> str: ...

        @property
        def provider_id(self) -> str: ...

    # Login and tokens

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        """The identity of the user whose password matches, sealed with the password it
        verified (see ``create_login_session``); ``InvalidCredentialsError`` else, and
        ``OrganizationInactiveError`` for an inactive organisation."""
        require_auth_hosting(self.config)
        await self._ensure_tables()
        data: dict[str, Any] = credentials.to_dict()
        password = data.get("password")
        username = data.get("username")
        email = data.get("email")
        if not password or not isinstance(password, str):
            raise InvalidCredentialsError("Password is required")
        if not username and not email:
            raise InvalidCredentialsError("Username or email is required")
        address = str(email).strip() if email else ""
        statement = select(UserModel, LocalCredentialModel.hashed_secret).outerjoin(
            LocalCredentialModel, LocalCredentialModel.user_id == UserModel.id
        )
        if address:
            statement = (
                statement.where(*email_is(address, organization_id))
                .order_by(UserModel.email != address, UserModel.created_at, UserModel.id)
                .limit(1)
            )
        else:
            name = str(username).strip() if username else None
            statement = statement.where(UserModel.username == name, at_home(organization_id))

        async def read(session: AsyncSession) -> Any:
            # Before any account is read: every login there gets this answer.
            await refuse_inactive_organization(session, organization_id)
            return (await session.execute(statement)).one_or_none()

        # Outside a transaction, and the connection let go before the password is verified.
        row = await read_outside_transaction(self._session_factory, read)
        user, hashed = row if row is not None else (None, None)
        user_id = None if user is None else user.id
        matches = await password_matches(password, hashed or _DUMMY_PASSWORD_HASH, user_id)
        refusal = _refusal(user, hashed, matches)
        if user is None or hashed is None or refusal is not None:
            logger.info(
                "Password login refused: %s",
                refusal,
                extra=shown_fields({"organization_id": organization_id, "user_id": user_id}),
            )
            raise InvalidCredentialsError(_ERR_INVALID_CREDENTIALS)
        return ExternalIdentity(
            provider_type=self.provider_type,
            provider_id=self.provider_id,
            external_id=user.id,
            email=user.email,
            username=user.username,
            display_name=user.display_name,
            first_name=user.first_name,
            last_name=user.last_name,
            attributes={CREDENTIAL_SEAL: credential_seal(self.config.secret_key, user.id, hashed)},
        )

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        """The identity of a live native session's user, or none."""
        user = await self.validate_session(token, organization_id)
        if not user:
            return None
        return ExternalIdentity(
            provider_type=self.provider_type,
            provider_id=self.provider_id,
            external_id=user.id,
            email=user.email,
            username=user.username,
        )

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        """Revoke the native session of ``token``."""
        return await self.revoke_session(token, organization_id)

    # Password change and reset

    async def _existing_user(self, session: AsyncSession, user_id: str) -> None:
        found = await session.execute(select(UserModel.id).where(key_is(UserModel.id, user_id)))
        if found.first() is None:
            raise UserNotFoundError(f"User {shown_text(user_id)} not found", user_id=user_id)

    async def change_password(self, user_id: str, new_password: str, current_password: str) -> None:
        """Replace the user's password once the current one is proven, ending the user's
        sessions (the caller's own included: it logs in again with the new password)."""
        require_auth_hosting(self.config)
        check_new_password(new_password)
        await self._ensure_tables()
        async with self._session_factory() as session:
            await self._existing_user(session, user_id)
            verified = await session.scalar(
                select(LocalCredentialModel.hashed_secret).where(
                    LocalCredentialModel.user_id == user_id
                )
            )
        # No connection is held while the passwords are hashed.
        if verified is None:
            raise InvalidCredentialsError("No local credentials found for user")
        if not await password_matches(current_password, verified, user_id):
            raise InvalidCredentialsError("Current password is incorrect")
        credential = await new_password_hash(new_password)
        async with self._session_factory() as session:
            await require_unchanged_password(session, user_id, verified)
            await store_password(session, user_id, credential)
            await commit_settled(session)
        logger.info("Updated password for user %s", shown_text(user_id))

    async def admin_reset_password(self, user_id: str, new_password: str) -> None:
        """Set the user's password without the current one (privileged callers only), ending
        the user's sessions."""
        require_auth_hosting(self.config)
        check_new_password(new_password)
        await self._ensure_tables()
        credential = await new_password_hash(new_password)  # before any connection is held
        async with self._session_factory() as session:
            await self._existing_user(session, user_id)
            await store_password(session, user_id, credential)
            await commit_settled(session)
        logger.info("Admin reset password for user %s", shown_text(user_id))

    # MFA: the native store keeps no MFA enrolments (the answers are ``NoMFA``'s)

    def _mfa_unsupported(self, operation: str) -> Exception:
        return NotImplementedError(_MFA_NOT_IMPLEMENTED[operation])


PostgreSQLAuthMixin = NativeAuthMixin
