"""Schema version 12: the member's role within an organisation (``user_organizations.role``)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import Column, String

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "user_organizations"
_COLUMN = "role"


class V012UserOrganizationRole(BaseMigration):
    """Adds the free-text membership role; existing members start without one (null)."""

    version = 12
    description = "Add role column to user_organizations"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if not self._column_exists(inspector, _TABLE, _COLUMN):
            ops.add_column(_TABLE, Column(_COLUMN, String(100), nullable=True))

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._column_exists(inspector, _TABLE, _COLUMN):
            ops.drop_column(_TABLE, _COLUMN)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: The role column of user_organizations will be DROPPED.",
            "All organization membership roles will be permanently lost; memberships are kept.",
        ]
