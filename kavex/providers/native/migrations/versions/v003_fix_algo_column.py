"""Schema version 3: ``local_credentials.algo`` names the algorithm of each stored hash."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import text

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "local_credentials"


class V003FixAlgoColumn(BaseMigration):
    """Data only: reads the algorithm from the hash prefix ("mixed" told nothing)."""

    version = 3
    description = "Fix algo column to store actual algorithm variant"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        # Case-sensitive prefixes; any other format keeps the value it has.
        ops.execute(
            text(
                "UPDATE local_credentials SET algo = 'argon2id' "
                "WHERE hashed_secret LIKE '$argon2id$%'"
            )
        )
        ops.execute(
            text(
                "UPDATE local_credentials SET algo = 'bcrypt' "
                "WHERE hashed_secret LIKE '$2b$%' OR hashed_secret LIKE '$2a$%'"
            )
        )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        ops.execute(text("UPDATE local_credentials SET algo = 'mixed'"))

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The algo column will be reverted to 'mixed' for all credentials.",
            "This is safe as password verification uses hash prefix auto-detection.",
        ]
