"""Schema version 1 on a real server: its tables against the catalogue, and their rules."""

from __future__ import annotations

from collections.abc import Iterator

import psycopg2
import pytest
from psycopg2 import errors

from kavex.providers.native.migrations.versions.v001_initial_schema import (
    TABLE_NAMES,
    V001InitialSchema,
)
from tests.conftest import TestDatabase
from tests.support.native_migrations import (
    RESTRICT_REFUSED,
    connect,
    fresh_database,
    runner_for,
)
from tests.support.pg_catalog import describe_table, table_names

VC = "character varying"
TS = "timestamp without time zone"
NOW = "now()"


def col(name: str, type_: str, not_null: bool = False, default: str | None = None) -> tuple:
    return (name, type_, not_null, default)


def pair(left: str, left_table: str, right: str, right_table: str, stamp: str) -> dict:
    return {
        "columns": (
            col(left, f"{VC}(36)", True),
            col(right, f"{VC}(36)", True),
            col(stamp, TS, True, NOW),
        ),
        "primary_key": (left, right),
        "foreign_keys": {
            ((left,), left_table, ("id",), "CASCADE"),
            ((right,), right_table, ("id",), "CASCADE"),
        },
        "unique_constraints": set(),
        "indexes": set(),
    }


EXPECTED = {
    "organizations": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("name", f"{VC}(255)", True),
            col("slug", f"{VC}(100)", True),
            col("created_at", TS, True, NOW),
        ),
        "primary_key": ("id",),
        "foreign_keys": set(),
        "unique_constraints": {(None, ("slug",))},
        "indexes": set(),
    },
    **{
        name: {
            "columns": (
                col("id", f"{VC}(36)", True),
                col("name", f"{VC}(100)", True),
                col("description", "text"),
                col("created_at", TS, True, NOW),
            ),
            "primary_key": ("id",),
            "foreign_keys": set(),
            "unique_constraints": {(None, ("name",))},
            "indexes": set(),
        }
        for name in ("roles", "permissions")
    },
    "users": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("username", f"{VC}(100)", True),
            col("display_name", f"{VC}(100)"),
            col("email", f"{VC}(255)"),
            col("first_name", f"{VC}(100)"),
            col("last_name", f"{VC}(100)"),
            col("avatar_url", "text"),
            col("is_active", "boolean", True),
            col("is_verified", "boolean", True),
            col("organization_id", f"{VC}(36)", True),
            col("metadata_json", "text"),
            col("created_at", TS, True, NOW),
            col("updated_at", TS),
            col("last_login_at", TS),
        ),
        "primary_key": ("id",),
        "foreign_keys": {(("organization_id",), "organizations", ("id",), "RESTRICT")},
        "unique_constraints": {(None, ("username",)), (None, ("email",))},
        "indexes": {("ix_users_organization_id", False, ("organization_id",), None)},
    },
    "external_identities": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("user_id", f"{VC}(36)", True),
            col("provider_type", f"{VC}(50)", True),
            col("provider_id", f"{VC}(100)", True),
            col("external_id", f"{VC}(255)", True),
            col("email", f"{VC}(255)"),
            col("username", f"{VC}(100)"),
            col("display_name", f"{VC}(100)"),
            col("attributes_json", "text"),
            col("linked_at", TS, True, NOW),
            col("last_used_at", TS),
        ),
        "primary_key": ("id",),
        "foreign_keys": {(("user_id",), "users", ("id",), "CASCADE")},
        "unique_constraints": {
            ("uq_external_identity", ("provider_type", "provider_id", "external_id"))
        },
        "indexes": set(),
    },
    "local_credentials": {
        "columns": (
            col("user_id", f"{VC}(36)", True),
            col("hashed_secret", "text", True),
            col("algo", f"{VC}(20)", True),
            col("salt", f"{VC}(255)"),
            col("updated_at", TS, True, NOW),
        ),
        "primary_key": ("user_id",),
        "foreign_keys": {(("user_id",), "users", ("id",), "CASCADE")},
        "unique_constraints": set(),
        "indexes": set(),
    },
    "sessions": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("user_id", f"{VC}(36)", True),
            col("access_token_hash", f"{VC}(64)"),
            col("expires_at", TS, True),
            col("is_revoked", "boolean", True),
            col("created_at", TS, True, NOW),
            col("revoked_at", TS),
        ),
        "primary_key": ("id",),
        "foreign_keys": {(("user_id",), "users", ("id",), "CASCADE")},
        "unique_constraints": set(),
        "indexes": {
            ("ix_sessions_access_token_hash", False, ("access_token_hash",), None),
            ("ix_sessions_expires_at", False, ("expires_at",), None),
        },
    },
    "user_organizations": pair("user_id", "users", "organization_id", "organizations", "joined_at"),
    "user_roles": pair("user_id", "users", "role_id", "roles", "assigned_at"),
    "role_permissions": pair("role_id", "roles", "permission_id", "permissions", "assigned_at"),
    "user_permissions": pair("user_id", "users", "permission_id", "permissions", "assigned_at"),
    "api_keys": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("name", f"{VC}(255)", True),
            col("key_hash", f"{VC}(256)", True),
            col("key_preview", f"{VC}(16)", True),
            col("tier", f"{VC}(20)", True),
            col("scopes_json", "text"),
            col("organization_id", f"{VC}(36)"),
            col("user_id", f"{VC}(36)"),
            col("parent_key_id", f"{VC}(36)"),
            col("is_active", "boolean", True),
            col("expires_at", TS),
            col("created_at", TS, True, NOW),
            col("last_used_at", TS),
            col("revoked_at", TS),
            col("created_by", f"{VC}(36)"),
            col("metadata_json", "text"),
        ),
        "primary_key": ("id",),
        "foreign_keys": {
            (("organization_id",), "organizations", ("id",), "CASCADE"),
            (("user_id",), "users", ("id",), "CASCADE"),
            (("parent_key_id",), "api_keys", ("id",), "SET NULL"),
        },
        "unique_constraints": set(),
        "indexes": {
            ("ix_api_keys_key_hash", True, ("key_hash",), None),
            *(
                (f"ix_api_keys_{c}", False, (c,), None)
                for c in ("tier", "organization_id", "user_id", "parent_key_id", "expires_at")
            ),
        },
    },
    "third_party_integrations": {
        "columns": (
            col("id", f"{VC}(36)", True),
            col("organization_id", f"{VC}(36)", True),
            col("user_id", f"{VC}(36)", True),
            col("connector", f"{VC}(100)", True),
            col("user_identifier", f"{VC}(255)", True),
            col("encrypted_auth_string", "text", True),
            col("scopes_json", "text"),
            col("is_selected", "boolean", True),
            col("is_active", "boolean", True),
            col("metadata_json", "text"),
            col("created_at", TS, True, NOW),
            col("updated_at", TS),
        ),
        "primary_key": ("id",),
        "foreign_keys": {
            (("organization_id",), "organizations", ("id",), "CASCADE"),
            (("user_id",), "users", ("id",), "CASCADE"),
        },
        "unique_constraints": {
            (
                "uq_third_party_integration",
                ("organization_id", "user_id", "connector", "user_identifier"),
            )
        },
        "indexes": {
            ("ix_third_party_integrations_organization_id", False, ("organization_id",), None),
            ("ix_third_party_integrations_user_id", False, ("user_id",), None),
            (
                "ix_third_party_org_user_connector",
                False,
                ("organization_id", "user_id", "connector"),
                None,
            ),
            ("ix_third_party_connector", False, ("connector",), None),
        },
    },
}


@pytest.fixture(scope="module")
def migrated(database: TestDatabase) -> TestDatabase:
    with runner_for(database.async_url) as runner:
        assert runner.run_migrations(target_version=1) == [1]
    return database


@pytest.fixture
def fresh(pg_server) -> Iterator[TestDatabase]:
    with fresh_database(pg_server) as db:
        yield db


@pytest.fixture
def cur(migrated: TestDatabase) -> Iterator[psycopg2.extensions.cursor]:
    """A cursor in a transaction on a small data set, rolled back afterwards."""
    conn = psycopg2.connect(migrated.sync_url, options="-c search_path=kavex")
    try:
        with conn.cursor() as c:
            c.execute(
                "INSERT INTO organizations (id, name, slug) VALUES ('o1', 'One', 'one'), ('o2', 'Two', 'two');"
                "INSERT INTO users (id, username, email, is_active, is_verified, organization_id)"
                " VALUES ('u1', 'ann', 'ann@x.io', true, false, 'o1'),"
                "        ('u2', 'bob', NULL, true, false, 'o2');"
                "INSERT INTO roles (id, name) VALUES ('r1', 'org_admin');"
                "INSERT INTO permissions (id, name) VALUES ('p1', 'read:users');"
            )
            yield c
    finally:
        conn.rollback()
        conn.close()


def test_upgrade_records_version_1_and_reports_it(migrated: TestDatabase) -> None:
    with runner_for(migrated.async_url) as runner:
        assert runner.get_current_version() == 1
        assert [m.version for m in runner.get_applied_migrations()] == [1]
        assert 1 not in [m.version for m in runner.get_pending_migrations()]
    with connect(migrated.sync_url) as conn, conn.cursor() as c:
        c.execute("SELECT version, description FROM kavex.schema_versions")
        assert c.fetchall() == [(1, "Initial Kavex schema (organizations, users, RBAC, API keys)")]
        assert table_names(conn, "kavex") == {*TABLE_NAMES, "schema_versions"}
        assert table_names(conn, "public") == set()


@pytest.mark.parametrize("table", list(EXPECTED))
def test_table_matches_the_catalogue(migrated: TestDatabase, table: str) -> None:
    with connect(migrated.sync_url) as conn:
        shape = describe_table(conn, "kavex", table)
    expected = EXPECTED[table]
    assert shape.columns == expected["columns"]
    assert shape.primary_key == expected["primary_key"]
    assert shape.foreign_keys == expected["foreign_keys"]
    assert shape.unique_constraints == expected["unique_constraints"]
    assert shape.indexes == expected["indexes"]


def test_thirteen_tables_in_dependency_order() -> None:
    assert len(TABLE_NAMES) == 13 == len(EXPECTED)
    assert TABLE_NAMES[:4] == ("organizations", "roles", "permissions", "users")
    assert TABLE_NAMES[-2:] == ("api_keys", "third_party_integrations")


REFUSED = {
    "user without is_active": (
        errors.NotNullViolation,
        "INSERT INTO users (id, username, is_verified, organization_id) VALUES ('u9', 'z', false, 'o1')",
    ),
    "username taken in another organization": (
        errors.UniqueViolation,
        "INSERT INTO users (id, username, is_active, is_verified, organization_id) VALUES ('u9', 'ann', true, false, 'o2')",
    ),
    "e-mail taken": (
        errors.UniqueViolation,
        "INSERT INTO users (id, username, email, is_active, is_verified, organization_id) VALUES ('u9', 'z', 'ann@x.io', true, false, 'o2')",
    ),
    "organization still primary for a user": (
        RESTRICT_REFUSED,
        "DELETE FROM organizations WHERE id = 'o1'",
    ),
    "slug taken": (
        errors.UniqueViolation,
        "INSERT INTO organizations (id, name, slug) VALUES ('o9', 'X', 'one')",
    ),
    "role name taken": (
        errors.UniqueViolation,
        "INSERT INTO roles (id, name) VALUES ('r9', 'org_admin')",
    ),
    "permission name taken": (
        errors.UniqueViolation,
        "INSERT INTO permissions (id, name) VALUES ('p9', 'read:users')",
    ),
    "external identity linked to another user": (
        errors.UniqueViolation,
        "INSERT INTO external_identities (id, user_id, provider_type, provider_id, external_id)"
        " VALUES ('e1', 'u1', 'keycloak', 'kc', 'x'), ('e2', 'u2', 'keycloak', 'kc', 'x')",
    ),
    "second credential": (
        errors.UniqueViolation,
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES ('u1', 'h', 'bcrypt'), ('u1', 'h', 'bcrypt')",
    ),
    "credential without algo": (
        errors.NotNullViolation,
        "INSERT INTO local_credentials (user_id, hashed_secret) VALUES ('u1', 'h')",
    ),
    "session without is_revoked": (
        errors.NotNullViolation,
        "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s1', 'u1', now())",
    ),
    "repeated role assignment": (
        errors.UniqueViolation,
        "INSERT INTO user_roles (user_id, role_id) VALUES ('u1', 'r1'), ('u1', 'r1')",
    ),
    "api key hash taken": (
        errors.UniqueViolation,
        "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
        " VALUES ('k1', 'a', 'h', 'p', 'personal', true), ('k2', 'b', 'h', 'q', 'personal', true)",
    ),
    "api key without tier": (
        errors.NotNullViolation,
        "INSERT INTO api_keys (id, name, key_hash, key_preview, is_active) VALUES ('k1', 'a', 'h', 'p', true)",
    ),
    "same integration account twice": (
        errors.UniqueViolation,
        "INSERT INTO third_party_integrations (id, organization_id, user_id, connector, user_identifier,"
        " encrypted_auth_string, is_selected, is_active)"
        " VALUES ('i1', 'o1', 'u1', 'github', 'ann', 'enc', true, true),"
        "        ('i2', 'o1', 'u1', 'github', 'ann', 'enc', false, true)",
    ),
    "integration without is_selected": (
        errors.NotNullViolation,
        "INSERT INTO third_party_integrations (id, organization_id, user_id, connector, user_identifier,"
        " encrypted_auth_string, is_active) VALUES ('i1', 'o1', 'u1', 'github', 'ann', 'enc', true)",
    ),
}


@pytest.mark.parametrize(("error", "statement"), REFUSED.values(), ids=REFUSED.keys())
def test_refused(cur, error: type[Exception] | tuple[type[Exception], ...], statement: str) -> None:
    with pytest.raises(error):
        cur.execute(statement)


def test_accepted_rows_and_database_defaults(cur) -> None:
    cur.execute(
        "INSERT INTO users (id, username, is_active, is_verified, organization_id)"
        " VALUES ('u3', 'cy', true, true, 'o1');"  # a second user without e-mail
        "INSERT INTO external_identities (id, user_id, provider_type, provider_id, external_id)"
        " VALUES ('e1', 'u1', 'keycloak', 'kc', 'x'), ('e2', 'u2', 'keycloak', 'kc2', 'x');"
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES ('u1', 'h', 'bcrypt');"
        "INSERT INTO sessions (id, user_id, expires_at, is_revoked) VALUES ('s1', 'u1', now(), false);"
        "INSERT INTO user_organizations (user_id, organization_id) VALUES ('u1', 'o2');"
        "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
        " VALUES ('k1', 'a', 'h1', 'same', 'platform', true), ('k2', 'b', 'h2', 'same', 'platform', true);"
        "INSERT INTO third_party_integrations (id, organization_id, user_id, connector, user_identifier,"
        " encrypted_auth_string, is_selected, is_active)"
        " VALUES ('i1', 'o1', 'u1', 'github', 'ann', 'enc', true, true),"
        "        ('i2', 'o1', 'u1', 'github', 'ann2', 'enc', true, true)"
    )
    for table, column in [
        ("users", "created_at"),
        ("external_identities", "linked_at"),
        ("local_credentials", "updated_at"),
        ("sessions", "created_at"),
        ("user_organizations", "joined_at"),
        ("api_keys", "created_at"),
        ("third_party_integrations", "created_at"),
    ]:
        cur.execute(f"SELECT count(*) FROM {table} WHERE {column} IS NULL")
        assert cur.fetchone() == (0,), table


def test_cascades(cur) -> None:
    cur.execute(
        "INSERT INTO external_identities (id, user_id, provider_type, provider_id, external_id)"
        " VALUES ('e1', 'u1', 'keycloak', 'kc', 'x');"
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES ('u1', 'h', 'bcrypt');"
        "INSERT INTO sessions (id, user_id, expires_at, is_revoked) VALUES ('s1', 'u1', now(), false);"
        "INSERT INTO user_organizations (user_id, organization_id) VALUES ('u1', 'o2'), ('u2', 'o1');"
        "INSERT INTO user_roles (user_id, role_id) VALUES ('u1', 'r1'), ('u2', 'r1');"
        "INSERT INTO role_permissions (role_id, permission_id) VALUES ('r1', 'p1');"
        "INSERT INTO user_permissions (user_id, permission_id) VALUES ('u1', 'p1'), ('u2', 'p1');"
        "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active, user_id)"
        " VALUES ('k1', 'a', 'h1', 'p', 'personal', true, 'u1');"
        "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active, organization_id, parent_key_id)"
        " VALUES ('k2', 'b', 'h2', 'p', 'organization', true, 'o2', NULL),"
        "        ('k3', 'c', 'h3', 'p', 'organization', true, 'o2', 'k2');"
        "INSERT INTO third_party_integrations (id, organization_id, user_id, connector, user_identifier,"
        " encrypted_auth_string, is_selected, is_active)"
        " VALUES ('i1', 'o1', 'u1', 'github', 'ann', 'enc', true, true);"
    )

    def count(table: str) -> int:
        cur.execute(f"SELECT count(*) FROM {table}")
        return cur.fetchone()[0]

    cur.execute("DELETE FROM users WHERE id = 'u1'")
    for table in (
        "external_identities",
        "local_credentials",
        "sessions",
        "third_party_integrations",
    ):
        assert count(table) == 0, table
    assert (count("user_organizations"), count("user_roles"), count("user_permissions")) == (
        1,
        1,
        1,
    )
    cur.execute("DELETE FROM api_keys WHERE id = 'k2'")
    cur.execute("SELECT id, parent_key_id FROM api_keys")
    assert cur.fetchall() == [("k3", None)]
    cur.execute("DELETE FROM roles; DELETE FROM permissions")
    assert (count("user_roles"), count("role_permissions"), count("user_permissions")) == (0, 0, 0)
    cur.execute(
        "UPDATE users SET organization_id = 'o2' WHERE id = 'u2'; DELETE FROM organizations WHERE id = 'o1'"
    )
    assert count("user_organizations") == 0
    cur.execute("DELETE FROM users; DELETE FROM organizations WHERE id = 'o2'")
    assert count("api_keys") == 0


def test_warnings_are_fresh_lists() -> None:
    migration = V001InitialSchema()
    warnings = migration.get_downgrade_warnings()
    assert len(warnings) == 8 and warnings[0] == "WARNING: This will DROP ALL Kavex tables!"
    assert all(line.startswith("  - ") for line in warnings[2:])
    warnings.clear()
    assert len(migration.get_downgrade_warnings()) == 8


def test_partial_schema_keeps_what_exists_and_rollback_drops_all(fresh: TestDatabase) -> None:
    with connect(fresh.sync_url) as conn, conn.cursor() as c:
        c.execute(
            "CREATE SCHEMA kavex;"
            "CREATE TABLE kavex.organizations (id varchar(36) PRIMARY KEY, odd text);"
            "CREATE TABLE kavex.users (id varchar(36) PRIMARY KEY);"
            "CREATE TABLE public.api_keys (id int);"  # another schema: does not count
        )
    with runner_for(fresh.async_url) as runner:
        assert runner.run_migrations(target_version=1) == [1]
        with connect(fresh.sync_url) as conn:
            assert table_names(conn, "kavex") == {*TABLE_NAMES, "schema_versions"}
            assert [c[0] for c in describe_table(conn, "kavex", "organizations").columns] == [
                "id",
                "odd",
            ]
            assert (
                describe_table(conn, "kavex", "api_keys").columns == EXPECTED["api_keys"]["columns"]
            )

        with connect(fresh.sync_url) as conn, conn.cursor() as c:
            c.execute("DROP TABLE kavex.third_party_integrations, kavex.sessions")
        assert runner.rollback(force=True) == [1]
        with connect(fresh.sync_url) as conn:
            assert table_names(conn, "kavex") == {"schema_versions"}
            assert table_names(conn, "public") == {"api_keys"}
        assert runner.get_current_version() == 0

        # The downgrade on a schema without any of the tables does nothing.
        runner._run_in_migration_transaction(V001InitialSchema().downgrade)

        assert runner.run_migrations(target_version=1) == [1]
        with connect(fresh.sync_url) as conn:
            assert describe_table(conn, "kavex", "users").columns == EXPECTED["users"]["columns"]
