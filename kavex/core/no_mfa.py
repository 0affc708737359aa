"""The MFA operations of a provider that keeps no second factors of its own: the native store,
which offers none, and the outside services whose own sign-in pages run theirs.

No MFA is required or enabled, nothing is enrolled and no backup code is made. What would
enrol a factor or open a challenge is refused with the provider's ``_mfa_unsupported``
exception; what would verify or remove one is answered by its ``_mfa_declined`` (false, unless
the provider says more). Every operation gives the event loop its turn, as one that sends a
request would.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from kavex.core.types.mfa import MFAEnrollment, MFAMethod

__all__ = ["NoMFA"]


class NoMFA:
    """The MFA part of ``AuthenticationProvider`` for a provider without second factors."""

    if TYPE_CHECKING:

        def _mfa_unsupported(self, operation: str) -> Exception:
            """The exception that refuses ``operation`` (``enroll_mfa`` or
            ``create_mfa_challenge``), in the provider's own words."""
            raise NotImplementedError

    async def _mfa_declined(self, operation: str) -> bool:
        """The answer to ``operation``, which would verify or remove a factor that was never
        enrolled here."""
        await asyncio.sleep(0)
        return False

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def is_mfa_enabled(self, user_id: str, organization_id: str) -> bool:
        await asyncio.sleep(0)
        return False

    async def get_mfa_enrollments(self, user_id: str, organization_id: str) -> list[MFAEnrollment]:
        await asyncio.sleep(0)
        return []

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str
    ) -> MFAEnrollment:
        await asyncio.sleep(0)
        raise self._mfa_unsupported("enroll_mfa")

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str) -> bool:
        return await self._mfa_declined("verify_mfa_enrollment")

    async def remove_mfa_enrollment(self, enrollment_id: str) -> bool:
        """No enrolment is removed here, so the answer is false."""
        return await self._mfa_declined("remove_mfa_enrollment")

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None
    ) -> str:
        await asyncio.sleep(0)
        raise self._mfa_unsupported("create_mfa_challenge")

    async def verify_mfa_challenge(self, challenge_id: str, code: str) -> bool:
        return await self._mfa_declined("verify_mfa_challenge")

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10
    ) -> list[str]:
        await asyncio.sleep(0)
        return []

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str) -> bool:
        return await self._mfa_declined("verify_backup_code")
