"""Schema version 10: ``sso_partners.org_id`` loses its foreign key to ``organizations``.

Organisations may live in another store behind any organisation provider; the partner
registry checks the organisation instead of the database.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.interfaces import ReflectedForeignKeyConstraint
    from sqlalchemy.engine.reflection import Inspector


class V010DropSSOPartnerOrgFk(BaseMigration):
    """Drops every named foreign key over ``org_id``; the downgrade restores one by name."""

    version = 10
    description = "Drop sso_partners.org_id foreign key (validation moves to application layer)"

    _TABLE = "sso_partners"
    _COLUMN = "org_id"
    _RESTORED_FK = "fk_sso_partners_org_id"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, self._TABLE):
            return
        # Read once, before any change; version 7's key carries the database's own name.
        for fk in self._foreign_keys(inspector):
            if self._COLUMN not in (fk.get("constrained_columns") or []):
                continue
            name = fk.get("name")
            if name:
                ops.drop_constraint(name, self._TABLE, type_="foreignkey")

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, self._TABLE):
            return
        if self._RESTORED_FK in {fk.get("name") for fk in self._foreign_keys(inspector)}:
            return
        # Refused by the database while a partner names an organisation that is not there.
        ops.create_foreign_key(
            self._RESTORED_FK,
            self._TABLE,
            "organizations",
            [self._COLUMN],
            ["id"],
            ondelete="CASCADE",
        )

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: Recreating the sso_partners.org_id FK will FAIL if any partner references "
            "an org_id that does not exist in the kavex organizations table (e.g. when using an "
            "external OrganizationProvider). Reconcile or delete orphaned partners before "
            "downgrading."
        ]

    def _foreign_keys(self, inspector: Inspector) -> list[ReflectedForeignKeyConstraint]:
        from kavex.providers.native.migrations import KAVEX_SCHEMA

        return inspector.get_foreign_keys(self._TABLE, schema=KAVEX_SCHEMA)
