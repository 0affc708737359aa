"""An application's own second factor over the native store, as an application would write it
to the published authentication protocol: a ``NativeProvider`` subclass that demands a code of
every user and keeps its open challenges in a table of the store's database, so that any
process on that database can finish them.

The code of a challenge reaches the user outside the login (a text message, say); a test reads
it with ``code_sent_to``.
"""

from __future__ import annotations

import hmac
import secrets
import uuid
from typing import TYPE_CHECKING

from sqlalchemy import text

from kavex.providers.native import NativeProvider

if TYPE_CHECKING:
    from kavex.core.types.mfa import MFAMethod

__all__ = ["ChallengeNative"]

_TABLE = """
CREATE TABLE IF NOT EXISTS app_mfa_challenges (
    id text PRIMARY KEY,
    user_id text NOT NULL,
    organization_id text NOT NULL,
    code text NOT NULL,
    opened_at timestamptz NOT NULL DEFAULT clock_timestamp()
)
"""


class ChallengeNative(NativeProvider):
    """The native store with a second factor of the application's own: one six-digit code
    per challenge, used once."""

    async def initialize(self) -> None:
        await super().initialize()
        async with self.engine.begin() as connection:
            await connection.execute(text(_TABLE))

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        return True

    async def is_mfa_enabled(self, user_id: str, organization_id: str) -> bool:
        return True

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None
    ) -> str:
        challenge_id = str(uuid.uuid4())
        async with self.engine.begin() as connection:
            await connection.execute(
                text(
                    "INSERT INTO app_mfa_challenges (id, user_id, organization_id, code)"
                    " VALUES (:id, :user_id, :organization_id, :code)"
                ),
                {
                    "id": challenge_id,
                    "user_id": user_id,
                    "organization_id": organization_id,
                    "code": f"{secrets.randbelow(10**6):06d}",
                },
            )
        return challenge_id

    async def verify_mfa_challenge(self, challenge_id: str, code: str) -> bool:
        async with self.engine.begin() as connection:
            stored = await connection.scalar(
                text("SELECT code FROM app_mfa_challenges WHERE id = :id FOR UPDATE"),
                {"id": challenge_id},
            )
            if stored is None or not hmac.compare_digest(stored.encode(), code.encode()):
                return False
            await connection.execute(
                text("DELETE FROM app_mfa_challenges WHERE id = :id"), {"id": challenge_id}
            )
        return True

    async def challenges_opened_for(self, user_id: str) -> int:
        """How many challenges are open for the user: how many codes she was sent."""
        async with self.engine.connect() as connection:
            opened = await connection.scalar(
                text("SELECT count(*) FROM app_mfa_challenges WHERE user_id = :user_id"),
                {"user_id": user_id},
            )
        return int(opened)

    async def code_sent_to(self, user_id: str) -> str:
        """The code of the user's latest open challenge, as her phone shows it."""
        async with self.engine.connect() as connection:
            code = await connection.scalar(
                text(
                    "SELECT code FROM app_mfa_challenges WHERE user_id = :user_id"
                    " ORDER BY opened_at DESC LIMIT 1"
                ),
                {"user_id": user_id},
            )
        assert isinstance(code, str), f"no challenge is open for user {user_id}"
        return code
