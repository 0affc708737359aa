"""Schema version 13: an index on ``api_keys.key_preview``, the search key of presented keys."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "api_keys"
_INDEX = "ix_api_keys_key_preview"


class V013ApiKeyPreviewIndex(BaseMigration):
    """Indexes the preview, now cut from the key's random part and so nearly unique per key.

    Stored previews stay as they are: only a key's hash is kept, so a preview cut from the
    prefix cannot be recomputed, and validation looks such keys up by their old preview too.
    The replaced key of a rotation already has its partial index (version 2).
    """

    version = 13
    description = "Add index on api_keys.key_preview for key validation"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if not self._index_exists(inspector, _TABLE, _INDEX):
            ops.create_index(_INDEX, _TABLE, ["key_preview"], unique=False)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._index_exists(inspector, _TABLE, _INDEX):
            ops.drop_index(_INDEX, table_name=_TABLE)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The index on api_keys.key_preview will be DROPPED; no data is lost.",
            "API key validation then scans the api_keys table for each presented key.",
        ]
