"""Schema version 7: the ``sso_partners`` table of IdP-initiated single sign-on partners."""

from __future__ import annotations

from typing import TYPE_CHECKING

from sqlalchemy import (
    Boolean,
    Column,
    DateTime,
    ForeignKey,
    String,
    Text,
    UniqueConstraint,
    func,
)

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector

# Unqualified: the runner's search path resolves it to the product schema.
FK_ORGANIZATIONS_ID = "organizations.id"

_TABLE = "sso_partners"


class V007SSOPartnersTable(BaseMigration):
    """Creates ``sso_partners``; the registry relies on the name ``uq_sso_partner_name_org``."""

    version = 7
    description = "Create sso_partners table for IdP-Initiated SSO"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, _TABLE):
            return
        ops.create_table(
            _TABLE,
            Column("id", String(36), primary_key=True),
            Column(
                "org_id",
                String(36),
                ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
                nullable=True,
            ),
            Column("partner_name", String(255), nullable=False),
            Column("consumer_key", String(255), nullable=False, unique=True),
            Column("consumer_secret_hash", String(256), nullable=False),
            # The HMAC signature check needs the secret itself, hence the encrypted copy.
            Column("consumer_secret_encrypted", Text(), nullable=True),
            Column("allowed_origins_json", Text(), nullable=True),
            Column("sso_mode", String(20), nullable=False, server_default="idp_initiated"),
            Column("user_provisioning", String(20), nullable=False, server_default="jit"),
            Column("metadata_json", Text(), nullable=True),
            Column("is_active", Boolean(), nullable=False, server_default="true"),
            Column("created_at", DateTime(), nullable=False, server_default=func.now()),
            Column("updated_at", DateTime(), nullable=True),
            UniqueConstraint("partner_name", "org_id", name="uq_sso_partner_name_org"),
        )
        if not self._index_exists(inspector, _TABLE, "ix_sso_partners_consumer_key"):
            ops.create_index("ix_sso_partners_consumer_key", _TABLE, ["consumer_key"], unique=True)
        if not self._index_exists(inspector, _TABLE, "ix_sso_partners_org_id"):
            ops.create_index("ix_sso_partners_org_id", _TABLE, ["org_id"], unique=False)
        if not self._index_exists(inspector, _TABLE, "ix_sso_partners_org_active"):
            ops.create_index(
                "ix_sso_partners_org_active", _TABLE, ["org_id", "is_active"], unique=False
            )

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, _TABLE):
            ops.drop_table(_TABLE)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "The 'sso_partners' table will be DROPPED with all partner registrations.",
            "All SSO partner data including consumer keys will be permanently lost.",
        ]
