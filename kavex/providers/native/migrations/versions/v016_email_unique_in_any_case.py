"""Schema version 16: each organisation holds an e-mail address once, in any ASCII letter case."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import inspect, text

from kavex.providers.native.migrations.base import BaseMigration
from kavex.providers.native.migrations.runner import MigrationError
from kavex.providers.native.migrations.shared_addresses import named_groups

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine import Connection
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "users"
_INDEX = "uq_users_org_folded_email"
# Folds ASCII letters only, whatever the database's locale: the form look-ups compare.
_FOLDED_EMAIL = 'lower(email COLLATE "C")'
_EXACT_UNIQUE = "uq_users_email_org"
_LOWER_INDEX = "ix_users_org_lower_email"

_SHARED_ADDRESSES = text(
    "SELECT organization_id, array_agg(email ORDER BY created_at, id) FROM users"
    f" WHERE email IS NOT NULL GROUP BY organization_id, {_FOLDED_EMAIL}"
    f" HAVING count(*) > 1 ORDER BY organization_id, {_FOLDED_EMAIL}"
)


def _refusal(groups: list[tuple[str, list[str]]], current_version: int) -> str:
    named = named_groups(groups)
    return (
        "Accounts of one organization share an e-mail address in different letter case, "
        f"which look-ups read as one address ({named}). Change the address of all but one "
        "account of each, or remove them, then upgrade again; until then the schema stays at "
        f"version {current_version}."
    )


def _shared_addresses(connection: Connection) -> list[tuple[str, list[str]]]:
    return [
        (str(organization_id), list(addresses))
        for organization_id, addresses in connection.execute(_SHARED_ADDRESSES)
    ]


class V016EmailUniqueInAnyCase(BaseMigration):
    """Replaces the uniqueness of each organisation's addresses as written by uniqueness in
    the form they are looked up in: ASCII letters folded, nothing else.

    Rows that already share an address that way stop the upgrade before anything changes; an
    operator resolves them, since either account may be the one its owner uses. The new index
    serves the look-ups, so the exact constraint and the locale-dependent index go.
    """

    version = 16
    description = "Make e-mail addresses unique per organization in any ASCII letter case"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        if not self._index_exists(inspector, _TABLE, _INDEX):
            # Writers wait from the check until the index holds, so none slips in between.
            ops.execute(f"LOCK TABLE {_TABLE} IN SHARE MODE")
            groups = _shared_addresses(ops.get_bind())
            if groups:
                raise MigrationError(_refusal(groups, self.version - 1))
            ops.create_index(_INDEX, _TABLE, ["organization_id", text(_FOLDED_EMAIL)], unique=True)
        if self._constraint_exists(inspector, _TABLE, _EXACT_UNIQUE):
            ops.drop_constraint(_EXACT_UNIQUE, _TABLE, type_="unique")
        if self._index_exists(inspector, _TABLE, _LOWER_INDEX):
            ops.drop_index(_LOWER_INDEX, table_name=_TABLE)

    def refuse_upgrade(self, connection: Connection, current_version: int) -> str | None:
        inspector = inspect(connection)
        if not self._table_exists(inspector, _TABLE) or self._index_exists(
            inspector, _TABLE, _INDEX
        ):
            return None
        groups = _shared_addresses(connection)
        return _refusal(groups, current_version) if groups else None

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        # Addresses unique in any case are unique as written: restoring cannot fail.
        if not self._index_exists(inspector, _TABLE, _LOWER_INDEX):
            ops.create_index(_LOWER_INDEX, _TABLE, ["organization_id", text("lower(email)")])
        if not self._constraint_exists(inspector, _TABLE, _EXACT_UNIQUE):
            ops.create_unique_constraint(_EXACT_UNIQUE, _TABLE, ["email", "organization_id"])
        if self._index_exists(inspector, _TABLE, _INDEX):
            ops.drop_index(_INDEX, table_name=_TABLE)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            f"The index {_INDEX} will be DROPPED and {_EXACT_UNIQUE} and {_LOWER_INDEX} "
            "restored; no data is lost.",
            "The database then accepts accounts of one organization whose addresses differ "
            "only in letter case, which look-ups read as one address.",
        ]
