"""Schema version 5: user names and e-mail addresses unique per organisation, not store-wide."""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "users"


class V005UsernameEmailUniquePerOrg(BaseMigration):
    """Replaces the store-wide uniqueness of ``username`` and ``email`` by per-organisation."""

    version = 5
    description = "Change username/email uniqueness from global to per-organization"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        # The old rule goes before the new one is added.
        self._drop_global_unique(
            ops, inspector, "username", "uq_users_username", "ix_users_username"
        )
        self._drop_global_unique(ops, inspector, "email", "uq_users_email", "ix_users_email")
        if not self._constraint_exists(inspector, _TABLE, "uq_users_username_org"):
            ops.create_unique_constraint(
                "uq_users_username_org", _TABLE, ["username", "organization_id"]
            )
        if not self._constraint_exists(inspector, _TABLE, "uq_users_email_org"):
            ops.create_unique_constraint("uq_users_email_org", _TABLE, ["email", "organization_id"])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if self._constraint_exists(inspector, _TABLE, "uq_users_email_org"):
            ops.drop_constraint("uq_users_email_org", _TABLE, type_="unique")
        if self._constraint_exists(inspector, _TABLE, "uq_users_username_org"):
            ops.drop_constraint("uq_users_username_org", _TABLE, type_="unique")
        # Fails, and the whole downgrade rolls back, while a value repeats across organisations.
        ops.create_unique_constraint("uq_users_username", _TABLE, ["username"])
        ops.create_unique_constraint("uq_users_email", _TABLE, ["email"])

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Restoring global UNIQUE constraints on username and email.",
            "This will FAIL if duplicate usernames or emails exist across organizations.",
            "Ensure data is deduplicated before downgrading.",
        ]

    def _drop_global_unique(
        self,
        ops: Operations,
        inspector: Inspector,
        column: str,
        constraint_name: str,
        index_name: str,
    ) -> None:
        """Drop the one object that makes ``column`` unique store-wide, if there is one."""
        if self._constraint_exists(inspector, _TABLE, constraint_name):
            ops.drop_constraint(constraint_name, _TABLE, type_="unique")
            return
        if self._index_exists(inspector, _TABLE, index_name):
            ops.drop_index(index_name, table_name=_TABLE)
            return
        from kavex.providers.native.migrations import KAVEX_SCHEMA

        # Version 1 left the constraint unnamed, so the database chose its name.
        for constraint in inspector.get_unique_constraints(_TABLE, schema=KAVEX_SCHEMA):
            name = constraint["name"]
            if name and constraint["column_names"] == [column]:
                ops.drop_constraint(name, _TABLE, type_="unique")
                return
