"""Schema version 4: the ``agents`` table of registered AI agent identities."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import (
    Column,
    DateTime,
    ForeignKey,
    Integer,
    String,
    Text,
    UniqueConstraint,
    func,
)

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

# Unqualified: the runner's search path resolves them to the product schema.
FK_USERS_ID = "users.id"
FK_ORGANIZATIONS_ID = "organizations.id"

_TABLE = "agents"
_INDEXES = [
    ("ix_agents_agent_type", ["agent_type"]),
    ("ix_agents_owner_user_id", ["owner_user_id"]),
    ("ix_agents_operator_org_id", ["operator_org_id"]),
    ("ix_agents_status", ["status"]),
    ("ix_agents_org_status", ["operator_org_id", "status"]),
]


class V004AgentsTable(BaseMigration):
    """Creates ``agents`` with its per-organisation name constraint and five indexes."""

    version = 4
    description = "Create agents table for Agent IAM"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, _TABLE):
            return
        ops.create_table(
            _TABLE,
            Column("id", String(255), primary_key=True),
            Column("name", String(255), nullable=False),
            Column("agent_type", String(20), nullable=False),
            Column("model", String(100), nullable=True),
            Column(
                "owner_user_id",
                String(36),
                ForeignKey(FK_USERS_ID, ondelete="CASCADE"),
                nullable=False,
            ),
            # RESTRICT: an organisation that still operates agents cannot be deleted.
            Column(
                "operator_org_id",
                String(36),
                ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
                nullable=False,
            ),
            Column("status", String(20), nullable=False, server_default="active"),
            Column("max_delegation_depth", Integer(), nullable=False, server_default="3"),
            Column("allowed_scopes_json", Text(), nullable=True),
            Column("metadata_json", Text(), nullable=True),
            Column("created_at", DateTime(), nullable=False, server_default=func.now()),
            Column("updated_at", DateTime(), nullable=True),
            Column("revoked_at", DateTime(), nullable=True),
            UniqueConstraint("name", "operator_org_id", name="uq_agent_name_org"),
        )
        for name, columns in _INDEXES:
            if not self._index_exists(inspector, _TABLE, name):
                ops.create_index(name, _TABLE, columns)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        # The constraint, indexes and foreign keys go with the table.
        if self._table_exists(inspector, _TABLE):
            ops.drop_table(_TABLE)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The 'agents' table will be DROPPED with all agent registrations.",
            "All agent identity data will be permanently lost.",
        ]
