"""Local passwords, shared by login, password changes and the user store.

Hashing and verification are slow by design, so they run in the default executor.
"""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from sqlalchemy.dialects.postgresql import insert

from kavex.core.exceptions import ConfigurationError, InvalidCredentialsError
from kavex.providers.native.models import LocalCredentialModel
from kavex.providers.native.session_revocation import revoke_user_sessions
from kavex.providers.native.utils import (
    PasswordValidationError,
    detect_password_hash_algorithm,
    get_password_hash,
    utcnow_naive,
    validate_password,
    verify_password,
)

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncSession

    from kavex.providers.native.config import NativeConfig

__all__ = [
    "check_new_password",
    "new_password_hash",
    "password_matches",
    "require_auth_hosting",
    "store_password",
]

logger = logging.getLogger(__name__)

_ERR_LOCAL_AUTH_NOT_ENABLED = "Local authentication is not enabled"


def require_auth_hosting(config: NativeConfig) -> None:
    """Refuse local logins and passwords unless the configuration hosts authentication."""
    if not config.enable_auth_hosting:
        raise ConfigurationError(_ERR_LOCAL_AUTH_NOT_ENABLED)


def check_new_password(password: str) -> None:
    """Refuse a new password that breaks the policy, saying which rule it breaks."""
    try:
        validate_password(password)
    except PasswordValidationError as error:
        raise InvalidCredentialsError(str(error)) from error


async def new_password_hash(password: str) -> tuple[str, str]:
    """A new hash of ``password`` and the name of its algorithm."""
    hashed = await asyncio.to_thread(get_password_hash, password)
    return hashed, detect_password_hash_algorithm(hashed).value


async def password_matches(password: str, hashed: str, user_id: str | None) -> bool:
    """Whether ``password`` matches the stored hash; a hash that cannot be read matches nothing."""
    try:
        return await asyncio.to_thread(verify_password, password, hashed)
    except ValueError:
        logger.warning("Stored password hash of user %s is unreadable", user_id)
        return False


async def store_password(session: AsyncSession, user_id: str, password: str) -> None:
    """Make a new hash of ``password`` the user's one local credential and end the user's
    sessions in the same transaction, which the caller commits: a session opened with the
    replaced password (perhaps by whoever stole it) must not outlive it."""
    hashed, algo = await new_password_hash(password)
    await revoke_user_sessions(session, user_id)
    # One statement, so two resets of a user without a password cannot collide.
    await session.execute(
        insert(LocalCredentialModel)
        .values(user_id=user_id, hashed_secret=hashed, algo=algo)
        .on_conflict_do_update(
            index_elements=[LocalCredentialModel.user_id],
            set_={"hashed_secret": hashed, "algo": algo, "updated_at": utcnow_naive()},
        )
    )
