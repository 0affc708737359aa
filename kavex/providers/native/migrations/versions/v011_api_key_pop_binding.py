"""Schema version 11: proof-of-possession binding of API keys (``binding_mode``, ``bound_jkt``)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import Column, String

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE = "api_keys"


class V011ApiKeyPoPBinding(BaseMigration):
    """Adds the binding columns; every existing key stays a bearer key."""

    version = 11
    description = "Add proof-of-possession binding fields (binding_mode, bound_jkt) to api_keys"

    _COLUMNS: list[tuple[str, Column[Any]]] = [
        (
            "binding_mode",
            Column("binding_mode", String(16), nullable=False, server_default="bearer"),
        ),
        # JWK SHA-256 thumbprint of the client key the API key is bound to.
        ("bound_jkt", Column("bound_jkt", String(64), nullable=True)),
    ]

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        for name, column in self._COLUMNS:
            if not self._column_exists(inspector, _TABLE, name):
                ops.add_column(_TABLE, column)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE):
            return
        for name, _column in reversed(self._COLUMNS):
            if self._column_exists(inspector, _TABLE, name):
                ops.drop_column(_TABLE, name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: API key proof-of-possession binding fields will be DROPPED.",
            "Any sender-constrained (DPoP-bound) keys will revert to bearer behavior, "
            "removing their stolen-token protection.",
        ]
