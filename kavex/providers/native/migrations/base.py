"""The base class of every numbered schema migration of the native store."""

from __future__ import annotations

import importlib
from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine import Connection
    from sqlalchemy.engine.reflection import Inspector


def _schema() -> str:
    # Looked up at call time: the package loads this module before the runner
    # that defines the constant.
    package = importlib.import_module("kavex.providers.native.migrations")
    schema: str = package.KAVEX_SCHEMA
    return schema


class BaseMigration(ABC):
    """One schema migration: an idempotent upgrade, its downgrade and their checks."""

    version: int
    description: str

    @abstractmethod
    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        """Apply this migration's changes; skip every step already present."""

    @abstractmethod
    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        """Undo what ``upgrade`` did, in reverse order, dropping only what exists."""

    def pre_upgrade_check(self, inspector: Inspector) -> bool:
        """Whether the runner should apply this migration; false skips it."""
        return True

    def refuse_upgrade(self, connection: Connection, current_version: int) -> str | None:
        """Why the data now stored stops this migration, or none. The runner asks every
        pending migration before it applies the first, so that a stop changes nothing; the
        upgrade itself checks again under its lock."""
        return None

    def get_downgrade_warnings(self) -> list[str]:
        """Lines describing what a downgrade of this migration destroys."""
        return []

    def _table_exists(self, inspector: Inspector, table_name: str) -> bool:
        return table_name in inspector.get_table_names(schema=_schema())

    def _column_exists(self, inspector: Inspector, table_name: str, column_name: str) -> bool:
        if not self._table_exists(inspector, table_name):
            return False
        columns = inspector.get_columns(table_name, schema=_schema())
        return column_name in [column["name"] for column in columns]

    def _index_exists(self, inspector: Inspector, table_name: str, index_name: str) -> bool:
        if not self._table_exists(inspector, table_name):
            return False
        indexes = inspector.get_indexes(table_name, schema=_schema())
        return index_name in [index["name"] for index in indexes]

    def _constraint_exists(
        self, inspector: Inspector, table_name: str, constraint_name: str
    ) -> bool:
        if not self._table_exists(inspector, table_name):
            return False
        constraints = inspector.get_unique_constraints(table_name, schema=_schema())
        # An unnamed constraint never matches, not even an empty name.
        return any(
            constraint["name"] and constraint["name"] == constraint_name
            for constraint in constraints
        )

    def _unique_columns(
        self, inspector: Inspector, table_name: str, constraint_name: str
    ) -> list[str] | None:
        """The columns of the named unique constraint, in order; None where there is none."""
        if not self._table_exists(inspector, table_name):
            return None
        constraints = inspector.get_unique_constraints(table_name, schema=_schema())
        return next(
            (list(c["column_names"]) for c in constraints if c["name"] == constraint_name), None
        )

    def _foreign_key_columns(
        self, inspector: Inspector, table_name: str, constraint_name: str
    ) -> list[str] | None:
        """The referring columns of the named foreign key, in order; None where there is
        none."""
        if not self._table_exists(inspector, table_name):
            return None
        keys = inspector.get_foreign_keys(table_name, schema=_schema())
        return next(
            (list(key["constrained_columns"]) for key in keys if key["name"] == constraint_name),
            None,
        )
