"""Ending a user's sessions, shared by the session operations and every password write."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import update

from kavex.providers.native.column_values import key_is
from kavex.providers.native.models import SessionModel
from kavex.providers.native.utils import utcnow_naive

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement
    from sqlalchemy.ext.asyncio import AsyncSession

__all__ = ["revoke_user_sessions"]


async def revoke_user_sessions(
    session: AsyncSession, user_id: str, *conditions: ColumnElement[bool]
) -> int:
    """Mark every session of the user not yet revoked (and meeting ``conditions``) revoked, in
    the caller's transaction, which commits; how many that was."""
    result = await session.execute(
        update(SessionModel)
        .where(
            key_is(SessionModel.user_id, user_id), SessionModel.is_revoked.is_(False), *conditions
        )
        .values(is_revoked=True, revoked_at=utcnow_naive())
    )
    revoked: int = result.rowcount  # type: ignore[attr-defined]
    return revoked
