"""Schema version 17: the organisation a custom role was made in (``roles.organization_id``)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import Column, String

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "roles"
_COLUMN = "organization_id"


class V017RoleOrganization(BaseMigration):
    """Adds the organisation of a custom role, whose administrators may hand it out; the
    standard roles and the roles made before have none, and stay the platform's."""

    version = 17
    description = "Add organization_id column to roles"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if not self._column_exists(inspector, _TABLE, _COLUMN):
            ops.add_column(_TABLE, Column(_COLUMN, String(36), nullable=True))

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._column_exists(inspector, _TABLE, _COLUMN):
            ops.drop_column(_TABLE, _COLUMN)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: The organization_id column of roles will be DROPPED.",
            "Every custom role then counts as the platform's: organization administrators may "
            "no longer assign or remove them; the roles and their assignments are kept.",
        ]
