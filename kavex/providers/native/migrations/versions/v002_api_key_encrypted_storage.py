"""Schema version 2: encrypted key copies and the rotation grace period on ``api_keys``."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import Column, DateTime, String, Text, text

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "api_keys"
_INDEX = "ix_api_keys_prev_key_preview"


def _new_columns() -> list[Column[Any]]:
    """The added columns, in the order the upgrade adds them."""
    return [
        Column("key_encrypted", Text(), nullable=True),
        # Existing rows take "hashed": they were stored as hashes only.
        Column("storage_mode", String(20), nullable=False, server_default="hashed"),
        Column("previous_key_hash", String(256), nullable=True),
        Column("previous_key_preview", String(16), nullable=True),
        Column("previous_key_expires_at", DateTime(), nullable=True),
        Column("previous_key_encrypted", Text(), nullable=True),
    ]


class V002ApiKeyEncryptedStorage(BaseMigration):
    """Adds retrievable (encrypted) key storage and the replaced key of a rotation."""

    version = 2
    description = "Add encrypted storage and grace period to api_keys"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        for column in _new_columns():
            if not self._column_exists(inspector, _TABLE, column.name):
                ops.add_column(_TABLE, column)
        if not self._index_exists(inspector, _TABLE, _INDEX):
            # Only rows in a grace period need the lookup by the replaced key's preview.
            ops.create_index(
                _INDEX,
                _TABLE,
                ["previous_key_preview"],
                unique=False,
                postgresql_where=text("previous_key_preview IS NOT NULL"),
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if self._index_exists(inspector, _TABLE, _INDEX):
            ops.drop_index(_INDEX, table_name=_TABLE)
        for column in reversed(_new_columns()):
            if self._column_exists(inspector, _TABLE, column.name):
                ops.drop_column(_TABLE, column.name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Encrypted API key data will be PERMANENTLY DELETED!",
            "  - All encrypted key copies (key_encrypted) will be lost",
            "  - Keys with storage_mode='encrypted' will become non-retrievable",
            "  - Any active grace period data will be lost",
        ]
