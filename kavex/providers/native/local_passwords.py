"""Local passwords, shared by login, password changes and the user store.

Hashing and verification are slow by design, so they run on the store's hashing threads
(``hashing_pool``), and never while a connection is held: each operation reads, lets its
connection go, hashes, then writes. A login seals the stored hash it verified, and the
session it opens is held to that seal in the transaction that inserts the session: a password
replaced while the login was verifying the old one leaves that login without a session. A
password change is held to the hash it verified the same way.
"""

from __future__ import annotations

import hashlib
import hmac
import logging
from typing import TYPE_CHECKING

from sqlalchemy import select
from sqlalchemy.dialects.postgresql import insert

from kavex.core.caller_text import shown_text
from kavex.core.exceptions import ConfigurationError, InvalidCredentialsError
from kavex.providers.native.hashing_pool import on_hashing_threads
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
    "require_unchanged_password",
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
    new_hash = await on_hashing_threads(get_password_hash, password)
    return new_hash, detect_password_hash_algorithm(new_hash).value


async def password_matches(password: str, stored: str, user_id: str | None) -> bool:
    """Whether ``password`` matches the stored hash; a hash that cannot be read matches nothing."""
    try:
        return await on_hashing_threads(verify_password, password, stored)
    except ValueError:
        logger.warning("Stored password hash of user %s is unreadable", shown_text(user_id))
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


async def _stored_hash_locked(session: AsyncSession, user_id: str, *, share: bool) -> str | None:
    """The user's stored hash, its row locked until the caller's transaction ends."""
    stored: str | None = await session.scalar(
        select(LocalCredentialModel.hashed_secret)
        .where(LocalCredentialModel.user_id == user_id)
        .with_for_update(read=share)
    )
    return stored


async def require_sealed_password(
    session: AsyncSession, user_id: str, seal: object, secret_key: str
) -> None:
    """Refuse, as a wrong password, unless the user's stored password is still the one of
    ``seal``; the row stays share-locked until the caller's transaction ends. A password
    write locks the row before it ends the user's sessions, so it either comes first (and
    this refuses) or waits for the caller's commit (and then ends what the caller opened)."""
    stored = await _stored_hash_locked(session, user_id, share=True)
    if stored is None or not _seals_match(credential_seal(secret_key, user_id, stored), seal):
        logger.info("Password login refused: the password changed during the login")
        raise InvalidCredentialsError("Invalid credentials")


async def require_unchanged_password(session: AsyncSession, user_id: str, verified: str) -> None:
    """Refuse, as a wrong current password, unless the user's stored hash is still
    ``verified``, the one checked before the transaction; the row stays locked until the
    caller's transaction ends, so no other change slips in between."""
    if await _stored_hash_locked(session, user_id, share=False) != verified:
        logger.info("Password change refused: the password changed during the change")
        raise InvalidCredentialsError("Current password is incorrect")


async def store_password(session: AsyncSession, user_id: str, credential: tuple[str, str]) -> None:
    """Make ``credential`` (a new hash and its algorithm, from ``new_password_hash``, made
    before the caller's transaction began) the user's one local credential and end the
    user's sessions in the same transaction, which the caller commits: a session opened with
    the replaced password (perhaps by whoever stole it) must not outlive it."""
    new_hash, algo = credential
    # One statement, so two resets of a user without a password cannot collide. It locks the
    # row first: a login opening a session on the replaced password holds the row until it
    # commits, and the revocation below, which comes after, sees that session.
    await session.execute(
        insert(LocalCredentialModel)
        .values(user_id=user_id, hashed_secret=new_hash, algo=algo)
        .on_conflict_do_update(
            index_elements=[LocalCredentialModel.user_id],
            set_={"hashed_secret": new_hash, "algo": algo, "updated_at": utcnow_naive()},
        )
    )
    await revoke_user_sessions(session, user_id)
