"""Local passwords, shared by login, password changes and the user store.

Hashing and verification are slow by design, so they run in the default executor. A login
seals the stored hash it verified, and the session it opens is held to that seal in the
transaction that inserts the session: a password replaced while the login was verifying the
old one leaves that login without a session.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import logging
from typing import TYPE_CHECKING

from sqlalchemy import select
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
    "CREDENTIAL_SEAL",
    "check_new_password",
    "credential_seal",
    "new_password_hash",
    "password_matches",
    "require_auth_hosting",
    "require_sealed_password",
    "store_password",
]

# The attribute of a login's identity that carries the seal of the password it verified.
CREDENTIAL_SEAL = "credential_seal"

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


def credential_seal(secret_key: str, user_id: str, hashed: str) -> str:
    """The seal of the user's stored hash: it names that one hash (every hash has its own
    salt) and, keyed with the signing key, tells nothing of it to whoever sees a login's
    identity."""
    message = f"{user_id}\x00{hashed}".encode()
    return hmac.new(secret_key.encode(), message, hashlib.sha256).hexdigest()


def _seals_match(expected: str, presented: object) -> bool:
    if not isinstance(presented, str) or not presented.isascii():
        return False
    return hmac.compare_digest(expected.encode(), presented.encode())


async def require_sealed_password(
    session: AsyncSession, user_id: str, seal: object, secret_key: str
) -> None:
    """Refuse, as a wrong password, unless the user's stored password is still the one of
    ``seal``; the row stays share-locked until the caller's transaction ends. A password
    write locks the row before it ends the user's sessions, so it either comes first (and
    this refuses) or waits for the caller's commit (and then ends what the caller opened)."""
    hashed = await session.scalar(
        select(LocalCredentialModel.hashed_secret)
        .where(LocalCredentialModel.user_id == user_id)
        .with_for_update(read=True)
    )
    if hashed is None or not _seals_match(credential_seal(secret_key, user_id, hashed), seal):
        logger.info("Password login refused: the password changed during the login")
        raise InvalidCredentialsError("Invalid credentials")


async def store_password(session: AsyncSession, user_id: str, password: str) -> None:
    """Make a new hash of ``password`` the user's one local credential and end the user's
    sessions in the same transaction, which the caller commits: a session opened with the
    replaced password (perhaps by whoever stole it) must not outlive it."""
    hashed, algo = await new_password_hash(password)
    # One statement, so two resets of a user without a password cannot collide. It locks the
    # row first: a login opening a session on the replaced password holds the row until it
    # commits, and the revocation below, which comes after, sees that session.
    await session.execute(
        insert(LocalCredentialModel)
        .values(user_id=user_id, hashed_secret=hashed, algo=algo)
        .on_conflict_do_update(
            index_elements=[LocalCredentialModel.user_id],
            set_={"hashed_secret": hashed, "algo": algo, "updated_at": utcnow_naive()},
        )
    )
    await revoke_user_sessions(session, user_id)
