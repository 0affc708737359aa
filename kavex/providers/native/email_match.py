"""Which users of an organisation an e-mail address names: addresses compare in any letter
case (an index on the lowered address serves the look-up)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import func

from kavex.providers.native.models import UserModel

if TYPE_CHECKING:
    from sqlalchemy import ColumnElement

__all__ = ["email_is"]


def email_is(email: str, organization_id: str) -> tuple[ColumnElement[bool], ...]:
    """Users of the organisation (at home there) whose address is ``email`` in any letter case."""
    return (
        func.lower(UserModel.email) == func.lower(email),
        UserModel.organization_id == organization_id,
    )
