"""Schema version 15: indexes for the look-ups on every login and every session revocation."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import text

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy import TextClause
    from sqlalchemy.engine.reflection import Inspector

# table, index, indexed columns or expressions
_INDEXES: tuple[tuple[str, str, list[str | TextClause]], ...] = (
    ("users", "ix_users_org_lower_email", ["organization_id", text("lower(email)")]),
    ("sessions", "ix_sessions_user_id", ["user_id"]),
)


class V015HotLookupIndexes(BaseMigration):
    """Adds the indexes that keep the hot look-ups from growing with the store.

    An address is looked up in any letter case (``lower(email) = lower(...)``), which the
    unique constraint on the address as written cannot serve: every password login scanned its
    organisation's users. A user's sessions are found by ``user_id`` when they are listed or
    all revoked (a password change, a deactivation), which scanned every session.
    """

    version = 15
    description = "Add indexes for case-insensitive e-mail look-up and sessions by user"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        for table, index, columns in _INDEXES:
            if self._table_exists(inspector, table) and not self._index_exists(
                inspector, table, index
            ):
                ops.create_index(index, table, columns, unique=False)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        for table, index, _ in reversed(_INDEXES):
            if self._index_exists(inspector, table, index):
                ops.drop_index(index, table_name=table)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The indexes ix_users_org_lower_email and ix_sessions_user_id will be DROPPED; "
            "no data is lost.",
            "Each e-mail look-up (every password login) then scans its organization's users, "
            "and listing or revoking a user's sessions scans every session.",
        ]
