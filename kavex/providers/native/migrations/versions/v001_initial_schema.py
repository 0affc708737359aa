"""Schema version 1: the thirteen core tables of the native store."""

from __future__ import annotations

from datetime import datetime
from typing import TYPE_CHECKING

from sqlalchemy import (
    Boolean,
    Column,
    DateTime,
    ForeignKey,
    Index,
    String,
    Text,
    UniqueConstraint,
    func,
)

from kavex.providers.native.migrations.base import BaseMigration

if TYPE_CHECKING:
    from alembic.operations import Operations
    from sqlalchemy.engine.reflection import Inspector
    from sqlalchemy.sql.schema import SchemaItem

FK_ORGANIZATIONS_ID = "organizations.id"
FK_USERS_ID = "users.id"


def _id() -> Column[str]:
    return Column("id", String(36), primary_key=True)


def _now(name: str) -> Column[datetime]:
    return Column(name, DateTime(), nullable=False, server_default=func.now())


def _ref(
    name: str,
    target: str,
    ondelete: str = "CASCADE",
    *,
    primary_key: bool = False,
    nullable: bool = True,
    index: bool | None = None,
) -> Column[str]:
    """An identifier column with a foreign key to ``target``."""
    return Column(
        name,
        String(36),
        ForeignKey(target, ondelete=ondelete),
        primary_key=primary_key,
        nullable=nullable and not primary_key,
        index=index,
    )


def _pair(
    left: str, left_target: str, right: str, right_target: str, stamp: str
) -> list[SchemaItem]:
    """The three columns of a pair table whose two foreign keys form the primary key."""
    return [
        _ref(left, left_target, primary_key=True),
        _ref(right, right_target, primary_key=True),
        _now(stamp),
    ]


def _tables() -> list[tuple[str, list[SchemaItem]]]:
    """Each table's name and create_table items, in creation order (targets first)."""
    return [
        (
            "organizations",
            [
                _id(),
                Column("name", String(255), nullable=False),
                Column("slug", String(100), nullable=False, unique=True),
                _now("created_at"),
            ],
        ),
        (
            "roles",
            [
                _id(),
                Column("name", String(100), nullable=False, unique=True),
                Column("description", Text()),
                _now("created_at"),
            ],
        ),
        (
            "permissions",
            [
                _id(),
                Column("name", String(100), nullable=False, unique=True),
                Column("description", Text()),
                _now("created_at"),
            ],
        ),
        (
            "users",
            [
                _id(),
                Column("username", String(100), nullable=False, unique=True),
                Column("display_name", String(100)),
                Column("email", String(255), unique=True),
                Column("first_name", String(100)),
                Column("last_name", String(100)),
                Column("avatar_url", Text()),
                Column("is_active", Boolean(), nullable=False),
                Column("is_verified", Boolean(), nullable=False),
                _ref(
                    "organization_id", FK_ORGANIZATIONS_ID, "RESTRICT", nullable=False, index=True
                ),
                Column("metadata_json", Text()),
                _now("created_at"),
                Column("updated_at", DateTime()),
                Column("last_login_at", DateTime()),
            ],
        ),
        (
            "external_identities",
            [
                _id(),
                _ref("user_id", FK_USERS_ID, nullable=False),
                Column("provider_type", String(50), nullable=False),
                Column("provider_id", String(100), nullable=False),
                Column("external_id", String(255), nullable=False),
                Column("email", String(255)),
                Column("username", String(100)),
                Column("display_name", String(100)),
                Column("attributes_json", Text()),
                _now("linked_at"),
                Column("last_used_at", DateTime()),
                UniqueConstraint(
                    "provider_type", "provider_id", "external_id", name="uq_external_identity"
                ),
            ],
        ),
        (
            "local_credentials",
            [
                _ref("user_id", FK_USERS_ID, primary_key=True),
                Column("hashed_secret", Text(), nullable=False),
                Column("algo", String(20), nullable=False),
                Column("salt", String(255)),
                _now("updated_at"),
            ],
        ),
        (
            "sessions",
            [
                _id(),
                _ref("user_id", FK_USERS_ID, nullable=False),
                Column("access_token_hash", String(64)),
                Column("expires_at", DateTime(), nullable=False),
                Column("is_revoked", Boolean(), nullable=False),
                _now("created_at"),
                Column("revoked_at", DateTime()),
                Index("ix_sessions_access_token_hash", "access_token_hash"),
                Index("ix_sessions_expires_at", "expires_at"),
            ],
        ),
        (
            "user_organizations",
            _pair("user_id", FK_USERS_ID, "organization_id", FK_ORGANIZATIONS_ID, "joined_at"),
        ),
        ("user_roles", _pair("user_id", FK_USERS_ID, "role_id", "roles.id", "assigned_at")),
        (
            "role_permissions",
            _pair("role_id", "roles.id", "permission_id", "permissions.id", "assigned_at"),
        ),
        (
            "user_permissions",
            _pair("user_id", FK_USERS_ID, "permission_id", "permissions.id", "assigned_at"),
        ),
        (
            "api_keys",
            [
                _id(),
                Column("name", String(255), nullable=False),
                Column("key_hash", String(256), nullable=False, unique=True, index=True),
                Column("key_preview", String(16), nullable=False),
                Column("tier", String(20), nullable=False, index=True),
                Column("scopes_json", Text()),
                _ref("organization_id", FK_ORGANIZATIONS_ID, index=True),
                _ref("user_id", FK_USERS_ID, index=True),
                _ref("parent_key_id", "api_keys.id", "SET NULL", index=True),
                Column("is_active", Boolean(), nullable=False),
                Column("expires_at", DateTime(), index=True),
                _now("created_at"),
                Column("last_used_at", DateTime()),
                Column("revoked_at", DateTime()),
                Column("created_by", String(36)),
                Column("metadata_json", Text()),
            ],
        ),
        (
            "third_party_integrations",
            [
                _id(),
                _ref("organization_id", FK_ORGANIZATIONS_ID, nullable=False, index=True),
                _ref("user_id", FK_USERS_ID, nullable=False, index=True),
                Column("connector", String(100), nullable=False),
                Column("user_identifier", String(255), nullable=False),
                Column("encrypted_auth_string", Text(), nullable=False),
                Column("scopes_json", Text()),
                Column("is_selected", Boolean(), nullable=False),
                Column("is_active", Boolean(), nullable=False),
                Column("metadata_json", Text()),
                _now("created_at"),
                Column("updated_at", DateTime()),
                UniqueConstraint(
                    "organization_id",
                    "user_id",
                    "connector",
                    "user_identifier",
                    name="uq_third_party_integration",
                ),
                Index(
                    "ix_third_party_org_user_connector", "organization_id", "user_id", "connector"
                ),
                Index("ix_third_party_connector", "connector"),
            ],
        ),
    ]


TABLE_NAMES = tuple(name for name, _ in _tables())


class V001InitialSchema(BaseMigration):
    """Creates the tenant, user, RBAC, credential, session, API key and integration tables."""

    version = 1
    description = "Initial Kavex schema (organizations, users, RBAC, API keys)"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        for name, items in _tables():
            if not self._table_exists(inspector, name):
                ops.create_table(name, *items)

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        for name in reversed(TABLE_NAMES):
            if self._table_exists(inspector, name):
                ops.drop_table(name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: This will DROP ALL Kavex tables!",
            "All data will be PERMANENTLY DELETED:",
            "  - All users and their profiles",
            "  - All organizations",
            "  - All roles and permissions",
            "  - All API keys",
            "  - All third-party integrations",
            "  - All sessions and credentials",
        ]
