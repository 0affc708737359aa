"""Schema version 9: the ``audit_events`` table, the persistent audit trail."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from sqlalchemy import Column, DateTime, String, Text, func

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

_TABLE_NAME = "audit_events"

# No foreign keys: an event outlives the user, organisation or resource that it names.
_COLUMNS: list[Column[Any]] = [
    Column("id", String(36), primary_key=True),
    Column("event_type", String(50), nullable=False),
    Column("severity", String(10), nullable=False),
    Column("timestamp", DateTime(), nullable=False, server_default=func.now()),
    Column("user_id", String(36), nullable=True),
    Column("organization_id", String(36), nullable=True),
    Column("provider_type", String(50), nullable=True),
    Column("provider_id", String(100), nullable=True),
    Column("ip_address", String(45), nullable=True),
    Column("user_agent", String(512), nullable=True),
    Column("resource_id", String(255), nullable=True),
    Column("details_json", Text(), nullable=True),
    Column("error_code", String(100), nullable=True),
    Column("message", Text(), nullable=True),
    Column("trace_id", String(32), nullable=True),
    Column("span_id", String(16), nullable=True),
    Column("created_at", DateTime(), nullable=False, server_default=func.now()),
]

_INDEXES: list[tuple[str, list[str]]] = [
    ("ix_audit_events_event_type", ["event_type"]),
    ("ix_audit_events_timestamp", ["timestamp"]),
    ("ix_audit_events_user_id", ["user_id"]),
    ("ix_audit_events_organization_id", ["organization_id"]),
    ("ix_audit_events_resource_id", ["resource_id"]),
    ("ix_audit_events_org_timestamp", ["organization_id", "timestamp"]),
]


class V009AuditEventsTable(BaseMigration):
    """Creates ``audit_events`` and its six indexes."""

    version = 9
    description = "Create audit_events table for persistent audit logging"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, _TABLE_NAME):
            return
        ops.create_table(_TABLE_NAME, *_COLUMNS)
        for name, columns in _INDEXES:
            if not self._index_exists(inspector, _TABLE_NAME, name):
                ops.create_index(name, _TABLE_NAME, columns, unique=False)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if not self._table_exists(inspector, _TABLE_NAME):
            return
        for name, _columns in reversed(_INDEXES):
            if self._index_exists(inspector, _TABLE_NAME, name):
                ops.drop_index(name, table_name=_TABLE_NAME)
        ops.drop_table(_TABLE_NAME)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "Dropping audit_events table will permanently delete all audit log data. "
            "Consider exporting data before downgrading."
        ]
