"""Schema migrations of the native store, kept in their own version table."""

from kavex.providers.native.migrations.base import BaseMigration
from kavex.providers.native.migrations.runner import KAVEX_SCHEMA, MigrationError, MigrationRunner

__all__ = ["BaseMigration", "MigrationRunner", "MigrationError", "KAVEX_SCHEMA"]
