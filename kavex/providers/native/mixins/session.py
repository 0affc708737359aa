"""Native sessions: signed access tokens, each backed by a revocable row of ``sessions``.

The token is an HS256 JWT keyed with ``config.secret_key`` with the claims ``sub`` (user id),
``jti`` (session row id), ``org_id``, ``type`` "access", ``cnf.jkt`` for a DPoP-bound session,
and ``exp``.
"""

from __future__ import annotations

import asyncio
import logging
import uuid
from collections.abc import Callable
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any, NamedTuple

import jwt
from sqlalchemy import DateTime, false, insert, literal, select, update

from kavex.core.caller_text import shown_fields, shown_text
from kavex.core.exceptions import ConfigurationError, UserNotFoundError
from kavex.core.organization_bounds import serves_organization
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.types.auth import AuthToken, ExternalIdentity, SessionInfo, SessionUser
from kavex.providers.native.column_values import key_is
from kavex.providers.native.hot_reads import PreparedRead
from kavex.providers.native.hot_statements import (
    SESSION_WITH_USER,
    SESSION_WITH_USER_AND_PERMISSIONS,
)
from kavex.providers.native.local_passwords import (
    CREDENTIAL_SEAL,
    require_auth_hosting,
    require_sealed_password,
)
from kavex.providers.native.lost_commits import commit_settled
from kavex.providers.native.mappers import (
    PROVIDER_TYPE,
    from_db_timestamp,
    map_user_row_to_user,
)
from kavex.providers.native.models import SessionModel, UserModel
from kavex.providers.native.organization_scope import at_home
from kavex.providers.native.organization_state import (
    inactive_organization,
    refuse_inactive_organization,
)
from kavex.providers.native.session_revocation import revoke_user_sessions
from kavex.providers.native.utils import create_access_token, decode_access_token, utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement
    from sqlalchemy.ext.asyncio import AsyncEngine, AsyncSession, async_sessionmaker

    from kavex.core.types.user import User
    from kavex.providers.native.config import NativeConfig

logger = logging.getLogger(__name__)

# Replaceable encoder and decoder, looked up at each call.
_create_access_token_fn: Callable[..., str] = create_access_token
_decode_access_token_fn: Callable[..., dict[str, Any]] = decode_access_token
_utcnow_naive = utcnow_naive


# Session lifetimes in whole hours: at least one, at most ten years.
_MAX_TOKEN_EXPIRY_HOURS = 24 * 366 * 10


def _session_lifetime(hours: Any) -> timedelta:
    if not isinstance(hours, int) or not 1 <= hours <= _MAX_TOKEN_EXPIRY_HOURS:
        raise ConfigurationError(
            f"token_expiry_hours must be a whole number of hours from 1 to "
            f"{_MAX_TOKEN_EXPIRY_HOURS} (got {hours!r}); set it in NativeConfig."
        )
    return timedelta(hours=hours)


def _user_at_home(user_id: str, organization_id: str) -> ColumnElement[bool]:
    """The user is at home in the organisation; a membership there does not count."""
    return select(UserModel.id).where(at_home(organization_id, user_id)).exists()


# What decoding raises for a token that is not acceptable; text that is not even encodable
# (unpaired surrogates) fails inside the JWT library before it can say so itself.
_TOKEN_REFUSALS = (jwt.PyJWTError, UnicodeError)


def _issued_for(claims: dict[str, Any], organization_id: str) -> bool:
    """Whether a session token, by its ``org_id`` claim, serves the named organisation; a
    session token is no platform credential, so one that names none serves none."""
    return serves_organization(claims.get("org_id"), organization_id, unnamed_serves_every=False)


class SessionState(NamedTuple):
    """What the validity test of a session reads of its row."""

    expires_at: datetime


@checks_text_arguments
class NativeSessionMixin:
    """Session creation, validation, revocation and listing in the native store.

    Needs from the base mixin: ``config``, ``_engine``, ``_session_factory`` and
    ``_ensure_tables``.
    """

    _engine: AsyncEngine
    _session_factory: async_sessionmaker[AsyncSession]
    config: NativeConfig

    if TYPE_CHECKING:

        async def _ensure_tables(self) -> None: ...

    # Template methods

    def _decode_session_token(self, access_token: str) -> dict[str, Any]:
        return _decode_access_token_fn(access_token, self.config.secret_key)

    def _is_session_valid(self, session_model: SessionState | SessionModel) -> bool:
        return session_model.expires_at >= _utcnow_naive()

    def _filter_active_sessions(self, sessions: list[SessionModel]) -> list[SessionModel]:
        return [row for row in sessions if self._is_session_valid(row)]

    def _claims_or_none(self, access_token: str, operation: str) -> dict[str, Any] | None:
        try:
            return self._decode_session_token(access_token)
        except _TOKEN_REFUSALS as error:
            # Anyone can send a token: a refusal is a warning without a traceback, naming
            # only the kind of fault.
            logger.warning("Session token refused during %s: %s", operation, type(error).__name__)
            return None

    # Operations

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """Open a session for ``user`` and sign its access token (bound to the key of
        ``dpop_thumbprint`` when given); ``OrganizationInactiveError`` while the organisation
        is inactive."""
        return await self._open_session(user, organization_id, dpop_thumbprint, seal=None)

    async def create_login_session(
        self, user: User, organization_id: str, identity: ExternalIdentity
    ) -> AuthToken:
        """Open the session of a login that yielded ``identity``. When the login verified a
        password of this store, the session is opened only while that password is still the
        user's (``InvalidCredentialsError`` else), decided in the transaction that inserts it."""
        # Only this store's own logins carry a seal; another provider's attributes are its own.
        ours = identity.provider_type == PROVIDER_TYPE
        seal = identity.attributes.get(CREDENTIAL_SEAL) if ours else None
        return await self._open_session(user, organization_id, None, seal=seal)

    async def _open_session(
        self, user: User, organization_id: str, dpop_thumbprint: str | None, seal: object
    ) -> AuthToken:
        require_auth_hosting(self.config)
        await self._ensure_tables()
        lifetime = _session_lifetime(self.config.token_expiry_hours)
        session_id = str(uuid.uuid4())
        expires_at = _utcnow_naive() + lifetime
        claims: dict[str, Any] = {
            "sub": user.id,
            "jti": session_id,
            "org_id": organization_id,
            "type": "access",
        }
        if dpop_thumbprint:
            claims["cnf"] = {"jkt": dpop_thumbprint}
        token = _create_access_token_fn(claims, self.config.secret_key, expires_delta=lifetime)
        async with self._session_factory() as session:
            await refuse_inactive_organization(session, organization_id)
            if seal is not None:
                await require_sealed_password(session, user.id, seal, self.config.secret_key)
            # Opened only for a user at home in the organisation, in the statement that
            # checks it: another organisation's user is refused as an unknown one.
            opened = await session.scalar(
                insert(SessionModel)
                .from_select(
                    ["id", "user_id", "expires_at", "is_revoked"],
                    select(
                        literal(session_id),
                        UserModel.id,
                        literal(expires_at, DateTime()),
                        false(),
                    ).where(at_home(organization_id, user.id)),
                )
                .returning(SessionModel.id)
            )
            if opened is None:
                raise UserNotFoundError(
                    f"User {shown_text(user.id)} not found in organization {shown_text(organization_id)}: a session "
                    "is opened only for a user at home in the organization it names",
                    user_id=user.id,
                )
            await commit_settled(session)
            return AuthToken(
                access_token=token,
                token_type="DPoP" if dpop_thumbprint else "Bearer",
                expires_at=from_db_timestamp(expires_at),
                refresh_token=None,
            )

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        """The active user of a live session of this organisation; none otherwise, and
        ``OrganizationInactiveError`` while the organisation is inactive."""
        found = await self._session_user(access_token, organization_id, SESSION_WITH_USER)
        return None if found is None else found[1]

    async def validate_session_with_permissions(
        self, access_token: str, organization_id: str
    ) -> SessionUser | None:
        """``validate_session``'s user with the names of the permissions it holds in the
        organisation (``get_user_permissions``' answer), read in the same statement; none
        where ``validate_session`` answers none. A store that answers session or permission
        checks its own way (a subclass that overrides them) is not asked for this road: the
        gateway then asks those checks."""
        found = await self._session_user(
            access_token, organization_id, SESSION_WITH_USER_AND_PERMISSIONS
        )
        if found is None:
            return None
        row, user = found
        return SessionUser(user, frozenset(row["permission_names"]))

    async def _session_user(
        self, access_token: str, organization_id: str, read: PreparedRead
    ) -> tuple[Any, User] | None:
        """The row ``read`` finds for a live session of this organisation and its active
        user; none otherwise."""
        if not self.config.enable_auth_hosting:
            return None
        # No catch-all here: a store that cannot be reached raises ProviderUnavailableError,
        # and answering "not found" for an outage would log good users out.
        claims = self._claims_or_none(access_token, "validation")
        if claims is None:
            return None
        sub, jti, org_id = claims.get("sub"), claims.get("jti"), claims.get("org_id")
        if not sub or not jti or not isinstance(sub, str) or not isinstance(jti, str):
            return None
        if not _issued_for(claims, organization_id):
            logger.warning(
                "Session refused: its token is of organization %r and the request names %r; a "
                "request names the organization its session was opened in",
                shown_text(org_id),
                shown_text(organization_id),
                extra=shown_fields({"token_org_id": org_id, "requested_org_id": organization_id}),
            )
            return None
        await self._ensure_tables()
        # The session row and the token's user with its role names (and whatever else the
        # read adds): one round trip.
        row = await read.first(
            self._engine, session_id=jti, user_id=sub, organization_id=organization_id
        )
        if row is None or row["session_is_revoked"]:
            logger.warning("Session %s is invalid or revoked", shown_text(jti))
            return None
        if not self._is_session_valid(SessionState(row["session_expires_at"])):
            logger.warning("Session %s expired", shown_text(jti))
            return None
        if row["id"] is None:
            return None
        if row["organization_is_active"] is False:
            logger.debug("Session refused: its organization is inactive")
            raise inactive_organization(organization_id)
        user = map_user_row_to_user(row, row["role_names"] or ())
        if not user.is_active:
            logger.warning("Session %s belongs to an inactive user", shown_text(jti))
            return None
        return row, user

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """Revoke the session of ``access_token``; false when the token is not acceptable or
        was issued for another organisation than ``organization_id``. Raises
        ``ProviderUnavailableError`` when the store cannot be reached."""
        if not self.config.enable_auth_hosting:
            return False
        # No catch-all here either: a store that cannot be reached raises
        # ProviderUnavailableError, since "not revoked" would read as a refused token.
        claims = self._claims_or_none(access_token, "revocation")
        if claims is None:
            return False
        jti = claims.get("jti")
        if not jti or not isinstance(jti, str):
            return False
        if not _issued_for(claims, organization_id):
            logger.debug("Session revocation refused: the token is of another organization")
            return False
        await self._ensure_tables()
        async with self._session_factory() as session:
            await session.execute(
                update(SessionModel)
                .where(SessionModel.id == jti)
                .values(is_revoked=True, revoked_at=_utcnow_naive())
            )
            await commit_settled(session)
        return True

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        """Native sessions issue no refresh tokens: always none."""
        await asyncio.sleep(0)
        return None

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        """Revoke every session not yet revoked of the user at home in the organisation; how
        many that was (none for a user of another organisation)."""
        if not self.config.enable_auth_hosting:
            return 0
        await self._ensure_tables()
        async with self._session_factory() as session:
            revoked = await revoke_user_sessions(
                session, user_id, _user_at_home(user_id, organization_id)
            )
            await commit_settled(session)
            return revoked

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        """The sessions, neither revoked nor expired, of the user at home in the organisation
        (none for a user of another organisation)."""
        if not self.config.enable_auth_hosting:
            return []
        await self._ensure_tables()
        async with self._session_factory() as session:
            rows = (
                await session.execute(
                    select(SessionModel).where(
                        key_is(SessionModel.user_id, user_id),
                        SessionModel.is_revoked.is_(False),
                        _user_at_home(user_id, organization_id),
                    )
                )
            ).scalars()
            return [
                SessionInfo(
                    id=row.id,
                    created_at=from_db_timestamp(row.created_at),  # type: ignore[typeddict-item]
                    expires_at=from_db_timestamp(row.expires_at),  # type: ignore[typeddict-item]
                )
                for row in self._filter_active_sessions(list(rows.all()))
            ]


PostgreSQLSessionMixin = NativeSessionMixin
