"""Schema version 6: description, active flag, owner, settings and metadata of organisations."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import Boolean, Column, DateTime, String, Text

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "organizations"
_OWNER_FK = "fk_organizations_owner_id"


def _new_columns() -> list[Column[Any]]:
    """The added columns, in the order the upgrade adds them."""
    return [
        Column("description", Text(), nullable=True),
        # Existing organisations were all in use, so they start active.
        Column("is_active", Boolean(), nullable=False, server_default="true"),
        Column("owner_id", String(36), nullable=True),
        Column("settings_json", Text(), nullable=True),
        Column("metadata_json", Text(), nullable=True),
        Column("updated_at", DateTime(), nullable=True),
    ]


class V006OrganizationMetadata(BaseMigration):
    """Adds the organisation record's remaining fields and links the owner to ``users``."""

    version = 6
    description = "Add metadata columns to organizations table"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        for column in _new_columns():
            if not self._column_exists(inspector, _TABLE, column.name):
                ops.add_column(_TABLE, column)
        # Only the database knows this reference: organizations and users refer to each other.
        if _OWNER_FK not in self._foreign_key_names(inspector):
            ops.create_foreign_key(
                _OWNER_FK, _TABLE, "users", ["owner_id"], ["id"], ondelete="SET NULL"
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if _OWNER_FK in self._foreign_key_names(inspector):
            ops.drop_constraint(_OWNER_FK, _TABLE, type_="foreignkey")
        for column in reversed(_new_columns()):
            if self._column_exists(inspector, _TABLE, column.name):
                ops.drop_column(_TABLE, column.name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Organization metadata columns will be DROPPED.",
            "This will permanently delete all organization descriptions, settings, and metadata.",
        ]

    def _foreign_key_names(self, inspector: Inspector) -> set[str | None]:
        from kavex.providers.native.migrations import KAVEX_SCHEMA

        return {fk["name"] for fk in inspector.get_foreign_keys(_TABLE, schema=KAVEX_SCHEMA)}
