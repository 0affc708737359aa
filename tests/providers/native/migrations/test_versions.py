"""Schema versions 2 to 19 on a real server: up, down and up again, their guards and data."""

from __future__ import annotations

import dataclasses
import importlib
import logging
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

import psycopg2
import pytest
from alembic.migration import MigrationContext
from alembic.operations import Operations
from psycopg2 import errors
from sqlalchemy import create_engine, inspect
from sqlalchemy.engine import Connection

from kavex.providers.native.migrations import BaseMigration, MigrationError
from tests.conftest import TestDatabase, drop_database, make_database
from tests.providers.native.conftest import COLLATIONS, collated
from tests.support import postgres
from tests.support.native_migrations import RESTRICT_REFUSED, connect, runner_for
from tests.support.pg_catalog import TableShape, describe_table, table_names

SCHEMA = "kavex"
NEWEST = 19

Cursor = psycopg2.extensions.cursor

# version, module, class, description, downgrade warnings
VERSIONS = [
    (
        2,
        "v002_api_key_encrypted_storage",
        "V002ApiKeyEncryptedStorage",
        "Add encrypted storage and grace period to api_keys",
        [
            "WARNING: Encrypted API key data will be PERMANENTLY DELETED!",
            "  - All encrypted key copies (key_encrypted) will be lost",
            "  - Keys with storage_mode='encrypted' will become non-retrievable",
            "  - Any active grace period data will be lost",
        ],
    ),
    (
        3,
        "v003_fix_algo_column",
        "V003FixAlgoColumn",
        "Fix algo column to store actual algorithm variant",
        [
            "The algo column will be reverted to 'mixed' for all credentials.",
            "This is safe as password verification uses hash prefix auto-detection.",
        ],
    ),
    (
        4,
        "v004_agents_table",
        "V004AgentsTable",
        "Create agents table for Agent IAM",
        [
            "The 'agents' table will be DROPPED with all agent registrations.",
            "All agent identity data will be permanently lost.",
        ],
    ),
    (
        5,
        "v005_username_email_unique_per_org",
        "V005UsernameEmailUniquePerOrg",
        "Change username/email uniqueness from global to per-organization",
        [
            "WARNING: Restoring global UNIQUE constraints on username and email.",
            "This will FAIL if duplicate usernames or emails exist across organizations.",
            "Ensure data is deduplicated before downgrading.",
        ],
    ),
    (
        6,
        "v006_organization_metadata",
        "V006OrganizationMetadata",
        "Add metadata columns to organizations table",
        [
            "WARNING: Organization metadata columns will be DROPPED.",
            "This will permanently delete all organization descriptions, settings, and metadata.",
        ],
    ),
    (
        7,
        "v007_sso_partners_table",
        "V007SSOPartnersTable",
        "Create sso_partners table for IdP-Initiated SSO",
        [
            "The 'sso_partners' table will be DROPPED with all partner registrations.",
            "All SSO partner data including consumer keys will be permanently lost.",
        ],
    ),
    (
        8,
        "v008_sso_partner_security_fields",
        "V008SSOPartnerSecurityFields",
        "Add security and grace period fields to sso_partners table",
        [
            "WARNING: SSO partner security fields will be DROPPED.",
            "This will permanently delete all email domain restrictions, IP restrictions, max "
            "user limits, role restrictions, and active grace period data.",
        ],
    ),
    (
        9,
        "v009_audit_events_table",
        "V009AuditEventsTable",
        "Create audit_events table for persistent audit logging",
        [
            "Dropping audit_events table will permanently delete all audit log data. "
            "Consider exporting data before downgrading.",
        ],
    ),
    (
        10,
        "v010_drop_sso_partner_org_fk",
        "V010DropSSOPartnerOrgFk",
        "Drop sso_partners.org_id foreign key (validation moves to application layer)",
        [
            "WARNING: Recreating the sso_partners.org_id FK will FAIL if any partner references "
            "an org_id that does not exist in the kavex organizations table (e.g. when using an "
            "external OrganizationProvider). Reconcile or delete orphaned partners before "
            "downgrading.",
        ],
    ),
    (
        11,
        "v011_api_key_pop_binding",
        "V011ApiKeyPoPBinding",
        "Add proof-of-possession binding fields (binding_mode, bound_jkt) to api_keys",
        [
            "WARNING: API key proof-of-possession binding fields will be DROPPED.",
            "Any sender-constrained (DPoP-bound) keys will revert to bearer behavior, "
            "removing their stolen-token protection.",
        ],
    ),
    (
        12,
        "v012_user_organization_role",
        "V012UserOrganizationRole",
        "Add role column to user_organizations",
        [
            "WARNING: The role column of user_organizations will be DROPPED.",
            "All organization membership roles will be permanently lost; memberships are kept.",
        ],
    ),
    (
        13,
        "v013_api_key_preview_index",
        "V013ApiKeyPreviewIndex",
        "Add index on api_keys.key_preview for key validation",
        [
            "The index on api_keys.key_preview will be DROPPED; no data is lost.",
            "API key validation then scans the api_keys table for each presented key.",
        ],
    ),
    (
        14,
        "v014_third_party_one_selected",
        "V014ThirdPartyOneSelected",
        "Allow one selected integration per user, organization and connector",
        [
            "The index uq_third_party_selected on third_party_integrations will be DROPPED; "
            "no data is lost.",
            "The database then no longer refuses a second selected integration of one user, "
            "organization and connector.",
        ],
    ),
    (
        15,
        "v015_hot_lookup_indexes",
        "V015HotLookupIndexes",
        "Add indexes for case-insensitive e-mail look-up and sessions by user",
        [
            "The indexes ix_users_org_lower_email and ix_sessions_user_id will be DROPPED; "
            "no data is lost.",
            "Each e-mail look-up (every password login) then scans its organization's users, "
            "and listing or revoking a user's sessions scans every session.",
        ],
    ),
    (
        16,
        "v016_email_unique_in_any_case",
        "V016EmailUniqueInAnyCase",
        "Make e-mail addresses unique per organization in any ASCII letter case",
        [
            "The index uq_users_org_folded_email will be DROPPED and uq_users_email_org and "
            "ix_users_org_lower_email restored; no data is lost.",
            "The database then accepts accounts of one organization whose addresses differ "
            "only in letter case, which look-ups read as one address.",
        ],
    ),
    (
        17,
        "v017_role_organization",
        "V017RoleOrganization",
        "Add organization_id column to roles",
        [
            "WARNING: The organization_id column of roles will be DROPPED.",
            "Every custom role then counts as the platform's: organization administrators may "
            "no longer assign or remove them; the roles and their assignments are kept.",
        ],
    ),
    (
        18,
        "v018_email_domains_in_one_form",
        "V018EmailDomainsInOneForm",
        "Keep every stored e-mail domain in its one form",
        ["Addresses rewritten into the one form of their domain keep that form; no data is lost."],
    ),
    (
        19,
        "v019_identity_link_per_organization",
        "V019IdentityLinkPerOrganization",
        "Link an external identity to one user per organization",
        [
            "The organization_id column of external_identities will be DROPPED, and each "
            "identity may again be linked to one user of the whole store; no data is lost.",
            "The downgrade stops while an identity is linked to users of several "
            "organizations: unlink all but one of each first.",
        ],
    ),
]


def _migration(module: str, cls: str) -> BaseMigration:
    unit = importlib.import_module(f"kavex.providers.native.migrations.versions.{module}")
    migration: BaseMigration = getattr(unit, cls)()
    return migration


MIGRATIONS = {version: _migration(module, cls) for version, module, cls, _, _ in VERSIONS}


@pytest.mark.parametrize(
    ("version", "module", "cls", "description", "warnings"),
    VERSIONS,
    ids=[f"v{row[0]:03d}" for row in VERSIONS],
)
def test_identity_and_downgrade_warnings(
    version: int, module: str, cls: str, description: str, warnings: list[str]
) -> None:
    migration = _migration(module, cls)
    assert (migration.version, migration.description) == (version, description)
    assert migration.get_downgrade_warnings() == warnings
    assert type(migration).pre_upgrade_check is BaseMigration.pre_upgrade_check


# Probes and snapshots


def refused(
    cur: Cursor,
    error: type[psycopg2.Error] | tuple[type[psycopg2.Error], ...],
    statement: str,
) -> psycopg2.Error:
    """Run ``statement``, expect ``error``, and keep the transaction usable."""
    cur.execute("SAVEPOINT probe")
    with pytest.raises(error) as caught:
        cur.execute(statement)
    cur.execute("ROLLBACK TO SAVEPOINT probe")
    return caught.value


def rows(cur: Cursor, query: str) -> list[tuple]:
    cur.execute(query)
    return cur.fetchall()


def shape(cur: Cursor, table: str) -> TableShape:
    return describe_table(cur.connection, SCHEMA, table)


def fk_names(cur: Cursor, table: str) -> dict[str, str]:
    """Foreign-key constraint names of ``table`` with their ON DELETE code."""
    cur.execute(
        "SELECT conname, confdeltype FROM pg_constraint "
        "WHERE conrelid = %s::regclass AND contype = 'f'",
        (f"{SCHEMA}.{table}",),
    )
    return dict(cur.fetchall())


def snapshot(conn: object) -> dict[str, TableShape]:
    """Every product table's shape; unique constraints by columns, whoever named them."""
    return {
        table: dataclasses.replace(
            found,
            unique_constraints=frozenset((None, cols) for _, cols in found.unique_constraints),
        )
        for table in sorted(table_names(conn, SCHEMA) - {"schema_versions"})
        for found in [describe_table(conn, SCHEMA, table)]
    }


@contextmanager
def probing(db: TestDatabase) -> Iterator[Cursor]:
    """A cursor in a transaction that is rolled back, so probes leave no trace."""
    conn = psycopg2.connect(db.sync_url, options=f"-c search_path={SCHEMA}")
    try:
        with conn.cursor() as cur:
            yield cur
    finally:
        conn.rollback()
        conn.close()


def execute(db: TestDatabase, statements: tuple[str, ...]) -> None:
    with connect(db.sync_url) as conn, conn.cursor() as cur:
        cur.execute(f"SET search_path TO {SCHEMA}")
        for statement in statements:
            cur.execute(statement)


# Data every up-down-up case starts from, written at version 1.
BASE_ROWS = (
    "INSERT INTO organizations (id, name, slug)"
    " VALUES ('org-1', 'One', 'one'), ('org-2', 'Two', 'two')",
    "INSERT INTO users (id, username, email, is_active, is_verified, organization_id) VALUES"
    " ('user-1', 'ada', 'ada@example.com', true, false, 'org-1'),"
    " ('user-2', 'bob', 'bob@example.com', true, true, 'org-2')",
    "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active, organization_id)"
    " VALUES ('key-1', 'ci', 'hash-1', 'kvx_abcd', 'organization', true, 'org-1')",
)

PARTNER = (
    "INSERT INTO sso_partners (id, org_id, partner_name, consumer_key, consumer_secret_hash)"
    " VALUES ('partner-1', 'org-1', 'Acme', 'ck-1', 'secret-hash')"
)

# hash, algo before version 3, algo after it (None: the prefix is not recognised, kept)
CREDENTIALS = [
    ("$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "mixed", "argon2id"),
    ("$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$b3RoZXI", "bcrypt", "argon2id"),
    ("$2b$12$abcdefghijklmnopqrstuu", "mixed", "bcrypt"),
    ("$2a$12$abcdefghijklmnopqrstuu", "argon2id", "bcrypt"),
    ("$argon2i$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "argon2id", None),  # another variant
    ("$2y$12$abcdefghijklmnopqrstuu", "bcrypt", None),  # another bcrypt marker
    ("$ARGON2ID$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "bcrypt", None),  # case differs
    ("pbkdf2_sha256$600000$salt$hash", "bcrypt", None),  # unrecognised format
]
CREDENTIAL_ROWS = tuple(
    statement
    for n, (hashed, algo, _) in enumerate(CREDENTIALS)
    for statement in (
        "INSERT INTO users (id, username, is_active, is_verified, organization_id)"
        f" VALUES ('cred-{n}', 'cred-{n}', true, false, 'org-1')",
        "INSERT INTO local_credentials (user_id, hashed_secret, algo)"
        f" VALUES ('cred-{n}', '{hashed}', '{algo}')",
    )
)


def check_v002(cur: Cursor) -> None:
    assert rows(
        cur,
        "SELECT storage_mode, key_encrypted, previous_key_hash, previous_key_preview,"
        " previous_key_expires_at, previous_key_encrypted FROM api_keys",
    ) == [("hashed", None, None, None, None, None)]
    assert (
        "ix_api_keys_prev_key_preview",
        False,
        ("previous_key_preview",),
        "(previous_key_preview IS NOT NULL)",
    ) in shape(cur, "api_keys").indexes


def algos(cur: Cursor) -> list[str]:
    return [algo for (algo,) in rows(cur, "SELECT algo FROM local_credentials ORDER BY user_id")]


def check_v003(cur: Cursor) -> None:
    assert algos(cur) == [after or before for _, before, after in CREDENTIALS]


def check_v003_down(cur: Cursor) -> None:
    assert algos(cur) == ["mixed"] * len(CREDENTIALS)


def check_v003_again(cur: Cursor) -> None:
    # The downgrade's "mixed" stays wherever the prefix names no algorithm.
    assert algos(cur) == [after or "mixed" for _, _, after in CREDENTIALS]


def check_v004(cur: Cursor) -> None:
    assert rows(cur, "SELECT count(*) FROM agents") == [(0,)]
    agent = "INSERT INTO agents (id, name, agent_type, owner_user_id, operator_org_id) VALUES "
    cur.execute(
        agent + "('agent-1', 'bot', 'worker', 'user-1', 'org-1')"
        " RETURNING status, max_delegation_depth, created_at IS NOT NULL, updated_at, revoked_at"
    )
    assert cur.fetchone() == ("active", 3, True, None, None)
    error = refused(
        cur, errors.UniqueViolation, agent + "('agent-2', 'bot', 'tool', 'user-1', 'org-1')"
    )
    assert error.diag.constraint_name == "uq_agent_name_org"
    cur.execute(agent + "('agent-3', 'bot', 'tool', 'user-2', 'org-2')")
    refused(
        cur,
        errors.StringDataRightTruncation,
        agent + f"('agent-4', 'x', '{'w' * 21}', 'user-1', 'org-1')",
    )
    cur.execute("INSERT INTO organizations (id, name, slug) VALUES ('org-3', 'Three', 'three')")
    cur.execute(agent + "('agent-5', 'ops', 'tool', 'user-1', 'org-3')")
    refused(cur, RESTRICT_REFUSED, "DELETE FROM organizations WHERE id = 'org-3'")
    cur.execute("DELETE FROM users WHERE id = 'user-2'")
    assert rows(cur, "SELECT id FROM agents ORDER BY id") == [("agent-1",), ("agent-5",)]
    assert {name for name, *_ in shape(cur, "agents").indexes} == {
        "ix_agents_agent_type",
        "ix_agents_owner_user_id",
        "ix_agents_operator_org_id",
        "ix_agents_status",
        "ix_agents_org_status",
    }


def check_v005(cur: Cursor) -> None:
    assert shape(cur, "users").unique_constraints == {
        ("uq_users_username_org", ("username", "organization_id")),
        ("uq_users_email_org", ("email", "organization_id")),
    }
    user = (
        "INSERT INTO users (id, username, email, is_active, is_verified, organization_id) VALUES "
    )
    cur.execute(user + "('user-3', 'ada', 'ada@example.com', true, false, 'org-2')")
    error = refused(
        cur, errors.UniqueViolation, user + "('user-4', 'ada', NULL, true, false, 'org-1')"
    )
    assert error.diag.constraint_name == "uq_users_username_org"
    error = refused(
        cur,
        errors.UniqueViolation,
        user + "('user-4', 'eve', 'ada@example.com', true, false, 'org-1')",
    )
    assert error.diag.constraint_name == "uq_users_email_org"
    # Users without an e-mail address never clash.
    cur.execute(user + "('user-5', 'cy', NULL, true, false, 'org-1')")
    cur.execute(user + "('user-6', 'dee', NULL, true, false, 'org-1')")


def check_v005_down(cur: Cursor) -> None:
    assert shape(cur, "users").unique_constraints == {
        ("uq_users_username", ("username",)),
        ("uq_users_email", ("email",)),
    }


def check_v006(cur: Cursor) -> None:
    assert (
        rows(
            cur,
            "SELECT description, is_active, owner_id, settings_json, metadata_json, updated_at"
            " FROM organizations",
        )
        == [(None, True, None, None, None, None)] * 2
    )
    assert fk_names(cur, "organizations") == {"fk_organizations_owner_id": "n"}
    cur.execute("UPDATE organizations SET owner_id = 'user-2' WHERE id = 'org-1'")
    cur.execute("DELETE FROM users WHERE id = 'user-2'")
    assert rows(cur, "SELECT owner_id FROM organizations WHERE id = 'org-1'") == [(None,)]
    refused(cur, errors.ForeignKeyViolation, "UPDATE organizations SET owner_id = 'nobody'")


def check_v007(cur: Cursor) -> None:
    assert rows(cur, "SELECT count(*) FROM sso_partners") == [(0,)]
    partner = (
        "INSERT INTO sso_partners (id, org_id, partner_name, consumer_key, consumer_secret_hash)"
        " VALUES "
    )
    cur.execute(
        partner + "('p-1', NULL, 'Acme', 'ck-1', 'h') RETURNING sso_mode, user_provisioning,"
        " is_active, created_at IS NOT NULL, consumer_secret_encrypted, allowed_origins_json,"
        " metadata_json, updated_at"
    )
    assert cur.fetchone() == ("idp_initiated", "jit", True, True, None, None, None, None)
    refused(cur, errors.UniqueViolation, partner + "('p-2', 'org-2', 'Other', 'ck-1', 'h')")
    cur.execute(
        partner + "('p-3', NULL, 'Acme', 'ck-3', 'h'), ('p-4', 'org-1', 'Acme', 'ck-4', 'h')"
    )
    error = refused(cur, errors.UniqueViolation, partner + "('p-5', 'org-1', 'Acme', 'ck-5', 'h')")
    assert error.diag.constraint_name == "uq_sso_partner_name_org"
    refused(cur, errors.ForeignKeyViolation, partner + "('p-6', 'nowhere', 'Lost', 'ck-6', 'h')")
    assert {
        (name, unique, cols) for name, unique, cols, _ in shape(cur, "sso_partners").indexes
    } == {
        ("ix_sso_partners_consumer_key", True, ("consumer_key",)),
        ("ix_sso_partners_org_id", False, ("org_id",)),
        ("ix_sso_partners_org_active", False, ("org_id", "is_active")),
    }
    cur.execute("DELETE FROM api_keys; DELETE FROM users WHERE organization_id = 'org-1'")
    cur.execute("DELETE FROM organizations WHERE id = 'org-1'")
    assert rows(cur, "SELECT id FROM sso_partners ORDER BY id") == [("p-1",), ("p-3",)]


def check_v008(cur: Cursor) -> None:
    assert rows(
        cur,
        "SELECT allowed_email_domains_json, allowed_source_ips_json, max_users,"
        " allowed_roles_json, previous_secret_hash, previous_secret_encrypted,"
        " previous_secret_expires_at FROM sso_partners",
    ) == [(None,) * 7]


def check_v009(cur: Cursor) -> None:
    assert rows(cur, "SELECT count(*) FROM audit_events") == [(0,)]
    cur.execute(
        "INSERT INTO audit_events (id, event_type, severity, user_id, organization_id, resource_id)"
        " VALUES ('e-1', 'login', 'info', 'no-user', 'no-org', 'no-resource')"
        " RETURNING timestamp IS NOT NULL, created_at IS NOT NULL, message, trace_id"
    )
    assert cur.fetchone() == (True, True, None, None)
    refused(
        cur,
        errors.NotNullViolation,
        "INSERT INTO audit_events (id, event_type) VALUES ('e-2', 'x')",
    )
    refused(
        cur,
        errors.UniqueViolation,
        "INSERT INTO audit_events (id, event_type, severity) VALUES ('e-1', 'x', 'info')",
    )
    events = shape(cur, "audit_events")
    assert events.foreign_keys == set()
    assert {(name, cols) for name, _, cols, _ in events.indexes} == {
        ("ix_audit_events_event_type", ("event_type",)),
        ("ix_audit_events_timestamp", ("timestamp",)),
        ("ix_audit_events_user_id", ("user_id",)),
        ("ix_audit_events_organization_id", ("organization_id",)),
        ("ix_audit_events_resource_id", ("resource_id",)),
        ("ix_audit_events_org_timestamp", ("organization_id", "timestamp")),
    }


def check_v010(cur: Cursor) -> None:
    assert fk_names(cur, "sso_partners") == {}
    cur.execute(
        "INSERT INTO sso_partners (id, org_id, partner_name, consumer_key, consumer_secret_hash)"
        " VALUES ('partner-2', 'elsewhere', 'Remote', 'ck-2', 'h')"
    )
    cur.execute("DELETE FROM api_keys; DELETE FROM users WHERE organization_id = 'org-1'")
    cur.execute("DELETE FROM organizations WHERE id = 'org-1'")
    assert rows(cur, "SELECT id, org_id FROM sso_partners ORDER BY id") == [
        ("partner-1", "org-1"),
        ("partner-2", "elsewhere"),
    ]


def check_v010_down(cur: Cursor) -> None:
    assert fk_names(cur, "sso_partners") == {"fk_sso_partners_org_id": "c"}
    assert rows(cur, "SELECT id FROM sso_partners") == [("partner-1",)]


def check_v011(cur: Cursor) -> None:
    assert rows(cur, "SELECT binding_mode, bound_jkt FROM api_keys") == [("bearer", None)]
    cur.execute(
        "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
        " VALUES ('key-2', 'new', 'hash-2', 'kvx_efgh', 'platform', true)"
        " RETURNING binding_mode, bound_jkt"
    )
    assert cur.fetchone() == ("bearer", None)
    cur.execute("UPDATE api_keys SET binding_mode = 'carrier-pigeon'")  # the table checks no mode


MEMBER = "INSERT INTO user_organizations (user_id, organization_id) VALUES ('user-1', 'org-2')"


def check_v012(cur: Cursor) -> None:
    assert rows(cur, "SELECT user_id, organization_id, role FROM user_organizations") == [
        ("user-1", "org-2", None)
    ]
    assert ("role", "character varying(100)", False, None) in shape(
        cur, "user_organizations"
    ).columns
    cur.execute(
        "INSERT INTO user_organizations (user_id, organization_id, role)"
        " VALUES ('user-2', 'org-1', 'editor') RETURNING role"
    )
    assert cur.fetchone() == ("editor",)
    refused(
        cur,
        errors.StringDataRightTruncation,
        f"UPDATE user_organizations SET role = '{'r' * 101}'",
    )


def check_v012_down(cur: Cursor) -> None:
    # The membership itself survives the downgrade; only its role goes.
    assert rows(cur, "SELECT user_id, organization_id FROM user_organizations") == [
        ("user-1", "org-2")
    ]


def check_v013(cur: Cursor) -> None:
    # Stored previews are kept as they were: validation still finds them.
    assert rows(cur, "SELECT id, key_preview FROM api_keys") == [("key-1", "kvx_abcd")]
    assert ("ix_api_keys_key_preview", False, ("key_preview",), None) in shape(
        cur, "api_keys"
    ).indexes


# Account groups that writers racing before version 14 left with several selected accounts:
# id, user, connector, selected, created_at
INTEGRATIONS = [
    ("int-1", "user-1", "github", True, "2024-01-01 10:00"),
    ("int-2", "user-1", "github", True, "2024-03-01 10:00"),  # the newest selected one stays
    ("int-3", "user-1", "github", False, "2024-05-01 10:00"),
    ("int-4", "user-1", "gitlab", True, "2024-01-01 10:00"),  # alone: untouched
    ("int-5", "user-1", "slack", True, "2024-02-02 10:00"),
    ("int-6", "user-1", "slack", True, "2024-02-02 10:00"),  # equal times: the higher id stays
    ("int-7", "user-2", "github", True, "2023-01-01 10:00"),  # another user's group
]
INTEGRATION_ROWS = tuple(
    "INSERT INTO third_party_integrations (id, organization_id, user_id, connector,"
    " user_identifier, encrypted_auth_string, is_selected, is_active, created_at) VALUES"
    f" ('{id_}', '{'org-1' if user == 'user-1' else 'org-2'}', '{user}', '{connector}',"
    f" '{id_}', 'enc', {selected}, true, '{created}')"
    for id_, user, connector, selected, created in INTEGRATIONS
)
SELECTION = (
    "SELECT id, is_selected, updated_at IS NOT NULL FROM third_party_integrations ORDER BY id"
)


def check_v014(cur: Cursor) -> None:
    cleared = {"int-1", "int-5"}
    assert rows(cur, SELECTION) == [
        (id_, selected and id_ not in cleared, id_ in cleared)
        for id_, _, _, selected, _ in INTEGRATIONS
    ]
    assert (
        "uq_third_party_selected",
        True,
        ("organization_id", "user_id", "connector"),
        "is_selected",
    ) in shape(cur, "third_party_integrations").indexes
    error = refused(
        cur,
        errors.UniqueViolation,
        "UPDATE third_party_integrations SET is_selected = true WHERE id = 'int-3'",
    )
    assert error.diag.constraint_name == "uq_third_party_selected"
    # Unselected accounts of one group are as many as the user has.
    cur.execute("UPDATE third_party_integrations SET is_selected = false")


def check_v014_down(cur: Cursor) -> None:
    # The clearing stays; the rule goes with the index.
    cur.execute("UPDATE third_party_integrations SET is_selected = true")


# Each look-up with the index that must serve it once scans are priced out.
HOT_LOOKUPS = [
    (
        "SELECT id FROM users WHERE lower(email) = lower('ADA@Example.com')"
        " AND organization_id = 'org-1'",
        "ix_users_org_lower_email",
    ),
    ("SELECT id FROM sessions WHERE user_id = 'user-1'", "ix_sessions_user_id"),
]


def plan(cur: Cursor, query: str) -> str:
    cur.execute("SET LOCAL enable_seqscan = off")
    return "\n".join(line for (line,) in rows(cur, "EXPLAIN " + query))


def check_v015(cur: Cursor) -> None:
    assert (
        "ix_users_org_lower_email",
        False,
        ("organization_id", "lower(email::text)"),
        None,
    ) in shape(cur, "users").indexes
    assert ("ix_sessions_user_id", False, ("user_id",), None) in shape(cur, "sessions").indexes
    for query, index in HOT_LOOKUPS:
        assert index in plan(cur, query)


def check_v015_down(cur: Cursor) -> None:
    for query, index in HOT_LOOKUPS:
        assert index not in plan(cur, query)


FOLDED_LOOKUP = (
    "SELECT id FROM users WHERE lower(email COLLATE \"C\") = 'ada@example.com'"
    " AND organization_id = 'org-1'"
)
CASE_VARIANT = (
    "INSERT INTO users (id, username, email, is_active, is_verified, organization_id)"
    " VALUES ('user-3', 'ada2', 'ADA@Example.com', true, false, 'org-1')"
)


def check_v016(cur: Cursor) -> None:
    users = shape(cur, "users")
    assert (
        "uq_users_org_folded_email",
        True,
        ("organization_id", 'lower(email::text COLLATE "C")'),
        None,
    ) in users.indexes
    assert "ix_users_org_lower_email" not in {name for name, *_ in users.indexes}
    assert "uq_users_email_org" not in {name for name, _ in users.unique_constraints}
    error = refused(cur, errors.UniqueViolation, CASE_VARIANT)
    assert error.diag.constraint_name == "uq_users_org_folded_email"
    assert "uq_users_org_folded_email" in plan(cur, FOLDED_LOOKUP)
    # Another organisation holds the address once too.
    cur.execute(CASE_VARIANT.replace("'org-1'", "'org-2'"))


def check_v016_down(cur: Cursor) -> None:
    check_v015(cur)
    cur.execute(CASE_VARIANT)


CUSTOM_ROLE = "INSERT INTO roles (id, name) VALUES ('role-1', 'editor')"


def check_v017(cur: Cursor) -> None:
    # A role made before roles had an organisation stays the platform's.
    assert rows(cur, "SELECT id, name, organization_id FROM roles") == [("role-1", "editor", None)]
    assert ("organization_id", "character varying(36)", False, None) in shape(cur, "roles").columns


def check_v017_down(cur: Cursor) -> None:
    assert rows(cur, "SELECT id, name FROM roles") == [("role-1", "editor")]


LINK = (
    "INSERT INTO external_identities (id, user_id, provider_type, provider_id, external_id)"
    " VALUES ('link-1', 'user-1', 'oidc', 'idp', 'sub-1')"
)
# The same identity linked to a user of the other organisation.
LINK_ELSEWHERE = (
    "INSERT INTO external_identities"
    " (id, user_id, organization_id, provider_type, provider_id, external_id)"
    " VALUES ('link-2', 'user-2', 'org-2', 'oidc', 'idp', 'sub-1')"
)


def check_v019(cur: Cursor) -> None:
    # A link made before carries its user's organisation.
    assert rows(cur, "SELECT id, organization_id FROM external_identities") == [("link-1", "org-1")]
    identities = shape(cur, "external_identities")
    assert (
        "uq_external_identity",
        ("provider_type", "provider_id", "external_id", "organization_id"),
    ) in identities.unique_constraints
    # One user per organisation: another organisation's user may hold the identity too.
    cur.execute(LINK_ELSEWHERE)
    error = refused(cur, errors.UniqueViolation, LINK_ELSEWHERE.replace("link-2", "link-3"))
    assert error.diag.constraint_name == "uq_external_identity"
    # A link names a user of its own organisation, and follows her when she moves.
    stray = LINK_ELSEWHERE.replace("link-2", "link-4").replace("user-2", "user-1")
    stray = stray.replace("sub-1", "sub-2")
    refused(cur, errors.ForeignKeyViolation, stray)
    cur.execute("DELETE FROM external_identities WHERE id = 'link-2'")
    cur.execute("UPDATE users SET organization_id = 'org-2' WHERE id = 'user-1'")
    assert rows(cur, "SELECT organization_id FROM external_identities") == [("org-2",)]
    cur.execute("UPDATE users SET organization_id = 'org-1' WHERE id = 'user-1'")


def check_v019_down(cur: Cursor) -> None:
    assert rows(cur, "SELECT id, user_id FROM external_identities") == [("link-1", "user-1")]
    refused(
        cur, errors.UniqueViolation, LINK.replace("link-1", "link-2").replace("user-1", "user-2")
    )


@dataclass(frozen=True)
class Case:
    version: int
    check_up: Callable[[Cursor], None]
    seed: tuple[str, ...] = ()  # written at the version before
    use: tuple[str, ...] = ()  # written after the first upgrade; the downgrade discards it
    check_down: Callable[[Cursor], None] | None = None
    check_again: Callable[[Cursor], None] | None = None  # after the second upgrade, if not check_up


CASES = [
    Case(
        2,
        check_v002,
        use=(
            "UPDATE api_keys SET key_encrypted = 'enc', storage_mode = 'encrypted',"
            " previous_key_preview = 'kvx_old0', previous_key_expires_at = now()",
        ),
    ),
    Case(
        3,
        check_v003,
        seed=CREDENTIAL_ROWS,
        check_down=check_v003_down,
        check_again=check_v003_again,
    ),
    Case(
        4,
        check_v004,
        use=(
            "INSERT INTO agents (id, name, agent_type, owner_user_id, operator_org_id)"
            " VALUES ('agent-0', 'kept?', 'worker', 'user-1', 'org-1')",
        ),
    ),
    Case(5, check_v005, check_down=check_v005_down),
    Case(
        6,
        check_v006,
        use=("UPDATE organizations SET description = 'd', is_active = false, owner_id = 'user-1'",),
    ),
    Case(7, check_v007, use=(PARTNER,)),
    Case(
        8,
        check_v008,
        seed=(PARTNER,),
        use=("UPDATE sso_partners SET max_users = 5, previous_secret_hash = 'old'",),
    ),
    Case(
        9,
        check_v009,
        use=("INSERT INTO audit_events (id, event_type, severity) VALUES ('e-0', 'x', 'info')",),
    ),
    Case(10, check_v010, seed=(PARTNER,), check_down=check_v010_down),
    Case(
        11, check_v011, use=("UPDATE api_keys SET binding_mode = 'dpop', bound_jkt = 'thumbprint'",)
    ),
    Case(
        12,
        check_v012,
        seed=(MEMBER,),
        use=("UPDATE user_organizations SET role = 'admin'",),
        check_down=check_v012_down,
    ),
    Case(13, check_v013),
    Case(14, check_v014, seed=INTEGRATION_ROWS, check_down=check_v014_down),
    Case(15, check_v015, check_down=check_v015_down),
    Case(16, check_v016, check_down=check_v016_down),
    Case(
        17,
        check_v017,
        seed=(CUSTOM_ROLE,),
        use=("UPDATE roles SET organization_id = 'org-1'",),
        check_down=check_v017_down,
    ),
    Case(18, check_v016),
    Case(19, check_v019, seed=(LINK,), check_down=check_v019_down),
]


@pytest.fixture
def fresh(pg_server) -> Iterator[TestDatabase]:
    db = make_database(pg_server)
    try:
        yield db
    finally:
        drop_database(pg_server, db)


@pytest.mark.parametrize("case", CASES, ids=[f"v{case.version:03d}" for case in CASES])
def test_up_down_up(fresh: TestDatabase, case: Case) -> None:
    version = case.version
    with runner_for(fresh.async_url) as runner, connect(fresh.sync_url) as conn:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=version - 1)
        execute(fresh, case.seed)
        before = snapshot(conn)

        assert runner.run_migrations(target_version=version) == [version]
        after = snapshot(conn)
        with probing(fresh) as cur:
            case.check_up(cur)
        execute(fresh, case.use)

        assert runner.rollback(1, force=True) == [version]
        assert runner.get_current_version() == version - 1
        assert snapshot(conn) == before
        if case.check_down is not None:
            with probing(fresh) as cur:
                case.check_down(cur)

        assert runner.run_migrations(target_version=version) == [version]
        assert snapshot(conn) == after
        with probing(fresh) as cur:
            (case.check_again or case.check_up)(cur)


# Direct runs of one version, each in a transaction that is rolled back afterwards


class Session:
    """One migration transaction on a connection, as the runner prepares it."""

    def __init__(self, conn: Connection) -> None:
        self.conn = conn
        self.ops = Operations(MigrationContext.configure(conn))

    def up(self, version: int) -> None:
        MIGRATIONS[version].upgrade(self.ops, inspect(self.conn))

    def down(self, version: int) -> None:
        MIGRATIONS[version].downgrade(self.ops, inspect(self.conn))

    def sql(self, *statements: str) -> None:
        for statement in statements:
            self.conn.exec_driver_sql(statement)

    def snapshot(self) -> dict[str, TableShape]:
        return snapshot(self.conn.connection)

    def shape(self, table: str) -> TableShape:
        return describe_table(self.conn.connection, SCHEMA, table)


@pytest.fixture(scope="module")
def current(database: TestDatabase) -> TestDatabase:
    with runner_for(database.async_url) as runner:
        runner.run_migrations(target_version=1)
        execute(database, BASE_ROWS + CREDENTIAL_ROWS)
        assert runner.run_migrations() == list(range(2, NEWEST + 1))
    return database


@pytest.fixture
def session(current: TestDatabase) -> Iterator[Session]:
    engine = create_engine(current.sync_url.replace("postgresql://", "postgresql+psycopg2://", 1))
    try:
        with engine.connect() as conn:
            conn.exec_driver_sql(f"SET search_path TO {SCHEMA}")
            yield Session(conn)
            conn.rollback()
    finally:
        engine.dispose()


# Versions whose objects a later one replaces: upgrading again from one of them runs that later
# one again too, as a runner that lost their records would.
REPLACED_BY = {5: (16,), 15: (16,)}


@pytest.mark.parametrize("version", range(2, NEWEST + 1), ids=lambda v: f"v{v:03d}")
def test_upgrade_again_on_the_newest_schema_changes_nothing(session: Session, version: int) -> None:
    before = session.snapshot()
    credentials = session.conn.exec_driver_sql("SELECT user_id, algo FROM local_credentials").all()
    for again in (version, *REPLACED_BY.get(version, ())):
        session.up(again)
    assert session.snapshot() == before
    assert (
        session.conn.exec_driver_sql("SELECT user_id, algo FROM local_credentials").all()
        == credentials
    )


CHANGING = {
    2: "api_keys",
    3: "local_credentials",
    5: "users",
    6: "organizations",
    8: "sso_partners",
    10: "sso_partners",
    11: "api_keys",
    12: "user_organizations",
    13: "api_keys",
    14: "third_party_integrations",
    16: "users",
    17: "roles",
    18: "users",
    19: "external_identities",
}


@pytest.mark.parametrize("version", CHANGING, ids=lambda v: f"v{v:03d}")
def test_version_that_changes_a_table_skips_a_missing_one(session: Session, version: int) -> None:
    session.sql(f"DROP TABLE {CHANGING[version]} CASCADE")
    before = session.snapshot()
    session.up(version)
    assert session.snapshot() == before
    session.down(version)
    assert session.snapshot() == before


@pytest.mark.parametrize("version", [4, 7, 9], ids=lambda v: f"v{v:03d}")
def test_version_that_creates_a_table_leaves_an_existing_one_alone(
    session: Session, version: int
) -> None:
    table = {4: "agents", 7: "sso_partners", 9: "audit_events"}[version]
    session.sql(f"DROP TABLE {table}", f"CREATE TABLE {table} (id VARCHAR(36) PRIMARY KEY)")
    before = session.snapshot()
    session.up(version)
    assert session.snapshot() == before  # none of its indexes either
    session.down(version)
    assert table not in session.snapshot()
    session.down(version)  # nothing left to drop


# version, table, one column it adds, the columns it adds
ADDED_COLUMNS = [
    (
        2,
        "api_keys",
        "previous_key_preview",
        {
            "key_encrypted",
            "storage_mode",
            "previous_key_hash",
            "previous_key_preview",
            "previous_key_expires_at",
            "previous_key_encrypted",
        },
    ),
    (
        6,
        "organizations",
        "is_active",
        {"description", "is_active", "owner_id", "settings_json", "metadata_json", "updated_at"},
    ),
    (
        8,
        "sso_partners",
        "max_users",
        {
            "allowed_email_domains_json",
            "allowed_source_ips_json",
            "max_users",
            "allowed_roles_json",
            "previous_secret_hash",
            "previous_secret_encrypted",
            "previous_secret_expires_at",
        },
    ),
    (11, "api_keys", "binding_mode", {"binding_mode", "bound_jkt"}),
    (12, "user_organizations", "role", {"role"}),
]


@pytest.mark.parametrize(
    ("version", "table", "column", "added"),
    ADDED_COLUMNS,
    ids=[f"v{row[0]:03d}" for row in ADDED_COLUMNS],
)
def test_each_column_is_checked_on_its_own(
    session: Session, version: int, table: str, column: str, added: set[str]
) -> None:
    complete = session.shape(table)
    session.sql(f"ALTER TABLE {table} DROP COLUMN {column} CASCADE")
    session.up(version)
    assert set(session.shape(table).columns) == set(complete.columns)

    session.sql(f"ALTER TABLE {table} DROP COLUMN {column} CASCADE")
    session.down(version)
    left = {name for name, *_ in session.shape(table).columns}
    assert left.isdisjoint(added)
    assert left == {name for name, *_ in complete.columns} - added
    session.down(version)  # already reverted: nothing to do


class RecordingOps:
    """Passes every operation on, noting its name and what it acts on."""

    def __init__(self, ops: Operations) -> None:
        self.ops = ops
        self.calls: list[tuple[str, object]] = []

    def __getattr__(self, name: str) -> Callable[..., object]:
        method = getattr(self.ops, name)

        def call(*args: object, **kwargs: object) -> object:
            if name == "create_table":
                target: object = (args[0], tuple(column.name for column in args[1:]))
            elif name in ("add_column", "drop_column"):
                target = getattr(args[1], "name", args[1])
            else:
                target = args[0]
            self.calls.append((name, target))
            return method(*args, **kwargs)

        return call


def _indexes(*names: str) -> list[tuple[str, object]]:
    return [("create_index", name) for name in names]


AUDIT_INDEXES = [
    "ix_audit_events_event_type",
    "ix_audit_events_timestamp",
    "ix_audit_events_user_id",
    "ix_audit_events_organization_id",
    "ix_audit_events_resource_id",
    "ix_audit_events_org_timestamp",
]
ORGANIZATION_COLUMNS = [
    "description",
    "is_active",
    "owner_id",
    "settings_json",
    "metadata_json",
    "updated_at",
]
PARTNER_SECURITY = [
    "allowed_email_domains_json",
    "allowed_source_ips_json",
    "max_users",
    "allowed_roles_json",
]
PARTNER_GRACE = ["previous_secret_hash", "previous_secret_encrypted", "previous_secret_expires_at"]

# version, operations of its downgrade on the newest schema, then of its upgrade after that
OPERATION_ORDER = [
    (
        4,
        [("drop_table", "agents")],
        [
            (
                "create_table",
                (
                    "agents",
                    (
                        "id",
                        "name",
                        "agent_type",
                        "model",
                        "owner_user_id",
                        "operator_org_id",
                        "status",
                        "max_delegation_depth",
                        "allowed_scopes_json",
                        "metadata_json",
                        "created_at",
                        "updated_at",
                        "revoked_at",
                        "uq_agent_name_org",
                    ),
                ),
            ),
            *_indexes(
                "ix_agents_agent_type",
                "ix_agents_owner_user_id",
                "ix_agents_operator_org_id",
                "ix_agents_status",
                "ix_agents_org_status",
            ),
        ],
    ),
    (
        6,
        [
            ("drop_constraint", "fk_organizations_owner_id"),
            *[("drop_column", name) for name in reversed(ORGANIZATION_COLUMNS)],
        ],
        [
            *[("add_column", name) for name in ORGANIZATION_COLUMNS],
            ("create_foreign_key", "fk_organizations_owner_id"),
        ],
    ),
    (
        7,
        [("drop_table", "sso_partners")],
        [
            (
                "create_table",
                (
                    "sso_partners",
                    (
                        "id",
                        "org_id",
                        "partner_name",
                        "consumer_key",
                        "consumer_secret_hash",
                        "consumer_secret_encrypted",
                        "allowed_origins_json",
                        "sso_mode",
                        "user_provisioning",
                        "metadata_json",
                        "is_active",
                        "created_at",
                        "updated_at",
                        "uq_sso_partner_name_org",
                    ),
                ),
            ),
            *_indexes(
                "ix_sso_partners_consumer_key",
                "ix_sso_partners_org_id",
                "ix_sso_partners_org_active",
            ),
        ],
    ),
    (
        8,
        [("drop_column", name) for name in [*reversed(PARTNER_SECURITY), *reversed(PARTNER_GRACE)]],
        [("add_column", name) for name in PARTNER_SECURITY + PARTNER_GRACE],
    ),
    (
        9,
        [
            *[("drop_index", name) for name in reversed(AUDIT_INDEXES)],
            ("drop_table", "audit_events"),
        ],
        [
            (
                "create_table",
                (
                    "audit_events",
                    (
                        "id",
                        "event_type",
                        "severity",
                        "timestamp",
                        "user_id",
                        "organization_id",
                        "provider_type",
                        "provider_id",
                        "ip_address",
                        "user_agent",
                        "resource_id",
                        "details_json",
                        "error_code",
                        "message",
                        "trace_id",
                        "span_id",
                        "created_at",
                    ),
                ),
            ),
            *_indexes(*AUDIT_INDEXES),
        ],
    ),
    (
        11,
        [("drop_column", "bound_jkt"), ("drop_column", "binding_mode")],
        [("add_column", "binding_mode"), ("add_column", "bound_jkt")],
    ),
    (12, [("drop_column", "role")], [("add_column", "role")]),
    (
        13,
        [("drop_index", "ix_api_keys_key_preview")],
        [("create_index", "ix_api_keys_key_preview")],
    ),
]


@pytest.mark.parametrize(
    ("version", "down", "up"), OPERATION_ORDER, ids=[f"v{row[0]:03d}" for row in OPERATION_ORDER]
)
def test_operations_run_in_their_order(
    session: Session, version: int, down: list[tuple[str, object]], up: list[tuple[str, object]]
) -> None:
    recorded = RecordingOps(session.ops)
    migration = MIGRATIONS[version]
    migration.downgrade(recorded, inspect(session.conn))  # type: ignore[arg-type]
    assert recorded.calls == down
    recorded.calls.clear()
    migration.upgrade(recorded, inspect(session.conn))  # type: ignore[arg-type]
    assert recorded.calls == up


def test_v009_downgrade_drops_the_table_when_some_indexes_are_gone(session: Session) -> None:
    session.sql("DROP INDEX ix_audit_events_resource_id", "DROP INDEX ix_audit_events_event_type")
    session.down(9)
    assert "audit_events" not in session.snapshot()


def test_v005_drops_one_store_wide_rule_per_column(session: Session) -> None:
    session.down(5)
    session.sql(
        "ALTER TABLE users DROP CONSTRAINT uq_users_username",
        "ALTER TABLE users ADD UNIQUE (username)",
        "CREATE UNIQUE INDEX ix_users_username ON users (username)",
        "ALTER TABLE users ADD UNIQUE (email)",  # a second one beside uq_users_email
    )
    session.up(5)
    users = session.shape("users")
    # The named index goes, not the constraint; the named constraint goes, not its twin.
    assert users.unique_constraints == {
        (None, ("username",)),
        (None, ("email",)),
        ("uq_users_username_org", ("username", "organization_id")),
        ("uq_users_email_org", ("email", "organization_id")),
        ("uq_users_id_organization", ("id", "organization_id")),
    }
    assert "ix_users_username" not in {name for name, *_ in users.indexes}


def test_v006_adds_its_foreign_key_beside_one_of_another_name(session: Session) -> None:
    session.sql(
        "ALTER TABLE organizations DROP CONSTRAINT fk_organizations_owner_id",
        "ALTER TABLE organizations ADD CONSTRAINT owner_fk"
        " FOREIGN KEY (owner_id) REFERENCES users (id)",
    )
    session.up(6)
    with session.conn.connection.cursor() as cur:
        assert fk_names(cur, "organizations") == {"owner_fk": "a", "fk_organizations_owner_id": "n"}


def test_v010_drops_every_named_key_over_org_id_and_no_other(session: Session) -> None:
    by_hand = (
        "ALTER TABLE sso_partners ADD CONSTRAINT by_hand"
        " FOREIGN KEY (org_id) REFERENCES organizations (id)"
    )
    session.sql(
        by_hand,
        "ALTER TABLE organizations ADD UNIQUE (id, slug)",
        "ALTER TABLE sso_partners ADD COLUMN org_slug VARCHAR(100)",
        "ALTER TABLE sso_partners ADD CONSTRAINT pair"
        " FOREIGN KEY (org_id, org_slug) REFERENCES organizations (id, slug)",
        "ALTER TABLE sso_partners ADD COLUMN reviewer VARCHAR(36)",
        "ALTER TABLE sso_partners ADD CONSTRAINT reviewer_fk"
        " FOREIGN KEY (reviewer) REFERENCES users (id)",
    )
    session.up(10)
    with session.conn.connection.cursor() as cur:
        assert set(fk_names(cur, "sso_partners")) == {"reviewer_fk"}

        # Restored by name; a key of another name on org_id does not count.
        session.sql(by_hand)
        session.down(10)
        assert set(fk_names(cur, "sso_partners")) == {
            "reviewer_fk",
            "by_hand",
            "fk_sso_partners_org_id",
        }
        session.down(10)
        session.up(10)  # found by its column, whatever its name
        assert set(fk_names(cur, "sso_partners")) == {"reviewer_fk"}


def test_v014_logs_each_cleared_selection_and_stamps_it_in_utc(
    session: Session, caplog: pytest.LogCaptureFixture
) -> None:
    session.down(14)
    session.sql(*INTEGRATION_ROWS, "SET TIME ZONE 'Pacific/Kiritimati'")
    with caplog.at_level(logging.WARNING, logger="kavex.providers.native.migrations"):
        session.up(14)
    assert sorted(r.getMessage() for r in caplog.records) == [
        f"Cleared the selection of integration {id_} (organization org-1, user user-1, "
        f"connector {connector}): a newer account of the same connector stays selected"
        for id_, connector in (("int-1", "github"), ("int-5", "slack"))
    ]
    [(stamped,)] = session.conn.exec_driver_sql(
        "SELECT updated_at FROM third_party_integrations WHERE id = 'int-1'"
    ).all()
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    assert abs(stamped - now) < timedelta(minutes=5)


# Downgrades the database refuses: the runner rolls the version back whole


@pytest.mark.parametrize(
    ("version", "conflict", "left"),
    [
        (
            5,
            "INSERT INTO users (id, username, email, is_active, is_verified, organization_id)"
            " VALUES ('user-3', 'ada', NULL, true, false, 'org-2')",
            "SELECT conname FROM pg_constraint WHERE conrelid = 'kavex.users'::regclass"
            " AND contype = 'u' ORDER BY conname",
        ),
        (
            10,
            "INSERT INTO sso_partners (id, org_id, partner_name, consumer_key, consumer_secret_hash)"
            " VALUES ('partner-9', 'elsewhere', 'Remote', 'ck-9', 'h')",
            "SELECT conname FROM pg_constraint WHERE conrelid = 'kavex.sso_partners'::regclass"
            " AND contype = 'f'",
        ),
    ],
    ids=["v005-duplicate-across-organisations", "v010-orphaned-partner"],
)
def test_refused_downgrade_changes_nothing(
    fresh: TestDatabase, version: int, conflict: str, left: str
) -> None:
    with runner_for(fresh.async_url) as runner:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=version)
        execute(fresh, (conflict,))
        with probing(fresh) as cur:
            expected = rows(cur, left)
        with pytest.raises(MigrationError, match=f"^Failed to rollback V{version}"):
            runner.rollback(1, force=True)
        assert runner.get_current_version() == version
        with probing(fresh) as cur:
            assert rows(cur, left) == expected


def user_rows(*rows: tuple[str, str, str]) -> tuple[str, ...]:
    """One statement per (id, e-mail, organisation), in order: their creation order."""
    return tuple(
        "INSERT INTO users (id, username, email, is_active, is_verified, organization_id)"
        f" VALUES ('{id_}', '{id_}', '{email}', true, false, '{org}')"
        for id_, email, org in rows
    )


@pytest.mark.parametrize("collation", COLLATIONS)
def test_v016_stops_over_an_address_an_organisation_holds_twice_and_changes_nothing(
    pg_server: postgres.Server, collation: str
) -> None:
    shared = user_rows(
        ("user-3", "ADA@Example.com", "org-1"),
        ("user-4", "Ada@example.com", "org-1"),
        ("user-5", "BOB@example.com", "org-1"),  # bob@example.com is of org-2
        ("user-6", "\u212aate@example.com", "org-1"),  # the Kelvin sign: another address
        ("user-7", "kate@example.com", "org-1"),
        ("user-8", "pat@example.com", "org-2"),
        ("user-9", "PAT@example.com", "org-2"),
        ("user-10", "new\nline@example.com", "org-2"),  # written by another tool
        ("user-11", "NEW\nline@example.com", "org-2"),
    )
    with (
        collated(pg_server, collation) as db,
        runner_for(db.async_url) as runner,
        connect(db.sync_url) as conn,
    ):
        runner.run_migrations(target_version=1)
        execute(db, BASE_ROWS)
        runner.run_migrations(target_version=15)
        execute(db, shared)
        before = snapshot(conn)

        with pytest.raises(MigrationError) as stopped:
            runner.run_migrations()
        assert str(stopped.value) == (
            "Failed to apply V16: Accounts of one organization share an e-mail address in "
            "different letter case, which look-ups read as one address (organization org-1: "
            "ada@example.com, ADA@Example.com, Ada@example.com; organization org-2: "
            "'new\\nline@example.com', 'NEW\\nline@example.com'; organization org-2: "
            "pat@example.com, PAT@example.com). Change the address of all but one account of "
            "each, or remove them, then upgrade again; until then the schema stays at version 15."
        )
        assert runner.get_current_version() == 15
        assert snapshot(conn) == before

        execute(db, ("DELETE FROM users WHERE id IN ('user-3', 'user-4', 'user-9', 'user-11')",))
        assert runner.run_migrations(target_version=16) == [16]
        with probing(db) as cur:
            check_v016(cur)
            assert rows(cur, "SELECT id FROM users WHERE email LIKE '%ate@example.com'") == [
                ("user-6",),
                ("user-7",),
            ]


def test_v016_names_twenty_shared_addresses_and_counts_the_others(fresh: TestDatabase) -> None:
    with runner_for(fresh.async_url) as runner:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=15)
        execute(
            fresh,
            user_rows(
                *[(f"twin-{n:02d}", f"Twin{n:02d}@example.com", "org-1") for n in range(23)],
                *[(f"twin-{n:02d}b", f"twin{n:02d}@example.com", "org-1") for n in range(23)],
            ),
        )
        with pytest.raises(MigrationError) as stopped:
            runner.run_migrations()
    message = str(stopped.value)
    assert "Twin19@example.com, twin19@example.com; and 3 more shared address(es)). " in message
    assert "twin20" not in message and "\n" not in message


@pytest.mark.parametrize("start", [1, 13])
def test_v016_stops_the_upgrade_before_any_earlier_pending_migration(
    fresh: TestDatabase, start: int
) -> None:
    """Its refusal comes before V014 or any other pending migration is applied: the schema
    stays at the version it had, as the refusal says."""
    with runner_for(fresh.async_url) as runner, connect(fresh.sync_url) as conn:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=start)
        execute(fresh, user_rows(("twin-1", "Twin@example.com", "org-1")))
        execute(fresh, user_rows(("twin-2", "twin@example.com", "org-1")))
        before = snapshot(conn)
        with pytest.raises(MigrationError) as stopped:
            runner.run_migrations()
        assert runner.get_current_version() == start
        assert snapshot(conn) == before
    assert str(stopped.value).startswith("Failed to apply V16: Accounts of one organization")
    assert str(stopped.value).endswith(f"until then the schema stays at version {start}.")


# Rows written before every address was kept in one form, by another tool or an older Kavex.
LEGACY_DOMAINS = user_rows(
    ("legacy-1", "x@B\u00dcCHER.example", "org-1"),  # a Unicode capital in the domain
    ("legacy-2", "Yan@XN--BCHER-KVA.example", "org-1"),  # the domain's ASCII form
    ("legacy-3", "zoe@b\u00fccher.example", "org-1"),  # in its form already
    ("legacy-4", "kim@EXAMPLE\u3002com", "org-1"),  # no valid name: left as written
    ("legacy-5", "\u00c9mile@B\u00dcCHER.example", "org-2"),
)


@pytest.mark.parametrize("collation", COLLATIONS)
async def test_v018_keeps_legacy_domains_in_their_one_form_found_by_the_address(
    pg_server: postgres.Server, collation: str
) -> None:
    from kavex.core.exceptions import UserAlreadyExistsError
    from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
    from kavex.providers.native import NativeConfig, NativeProvider
    from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY

    with collated(pg_server, collation) as db:
        with runner_for(db.async_url) as runner:
            runner.run_migrations(target_version=1)
            execute(db, BASE_ROWS)
            runner.run_migrations(target_version=17)
            execute(db, LEGACY_DOMAINS)
            assert runner.run_migrations() == list(range(18, NEWEST + 1))
        with probing(db) as cur:
            assert rows(
                cur, "SELECT id, email FROM users WHERE id LIKE 'legacy-%' ORDER BY id"
            ) == [
                ("legacy-1", "x@b\u00fccher.example"),
                ("legacy-2", "Yan@b\u00fccher.example"),
                ("legacy-3", "zoe@b\u00fccher.example"),
                ("legacy-4", "kim@EXAMPLE\u3002com"),
                ("legacy-5", "\u00c9mile@b\u00fccher.example"),
            ]
        native = NativeProvider(
            NativeConfig(
                database_url=db.async_url,
                secret_key=TEST_SECRET_KEY,
                encryption_key=TEST_ENCRYPTION_KEY,
                use_null_pool=True,
                enable_audit_log=False,
            )
        )
        await native.initialize()
        try:
            for asked, found in [
                ("x@B\u00dcCHER.example", "legacy-1"),
                ("x@xn--bcher-kva.example", "legacy-1"),
                ("YAN@b\u00fccher.example", "legacy-2"),
                ("\u00c9mile@b\u00fccher.example", None),  # of the other organisation
            ]:
                user = await native.get_user_by_email(asked, "org-1")
                assert (user.id if user else None) == found
            await native.set_user_password("legacy-1", "Correct1horse", "org-1")
            login = PasswordCredentials(email="X@b\u00fccher.EXAMPLE", password="Correct1horse")
            assert (await native.authenticate(login, "org-1")).external_id == "legacy-1"
            with pytest.raises(UserAlreadyExistsError):
                await native.create_user(UserCreateInput(email="x@b\u00fccher.example"), "org-1")
        finally:
            await native.close()


def test_v018_stops_over_an_address_held_in_two_forms_and_changes_nothing(
    fresh: TestDatabase,
) -> None:
    twins = user_rows(
        ("twin-1", "x@B\u00dcCHER.example", "org-1"),
        ("twin-2", "X@b\u00fccher.example", "org-1"),
        ("twin-3", "y@xn--bcher-kva.example", "org-2"),
        ("twin-4", "y@B\u00fcCHER.example", "org-2"),  # ASCII capitals only: found as it is
        ("twin-5", "y@B\u00dcCHER.example", "org-2"),
        ("alone", "x@B\u00dcCHER.example", "org-2"),
    )
    with runner_for(fresh.async_url) as runner:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=17)
        execute(fresh, twins)
        with probing(fresh) as cur:
            before = rows(cur, "SELECT id, email FROM users ORDER BY id")
        with pytest.raises(MigrationError) as stopped:
            runner.run_migrations()
        assert str(stopped.value) == (
            "Failed to apply V18: Accounts of one organization hold one e-mail address with its "
            "domain written in different forms, which look-ups read as one address "
            "(organization org-1: x@B\u00dcCHER.example, X@b\u00fccher.example; organization "
            "org-2: y@xn--bcher-kva.example, y@B\u00fcCHER.example, y@B\u00dcCHER.example). "
            "Change the address of all but one account of each, or remove them, then upgrade "
            "again; until then the schema stays at version 17."
        )
        assert runner.get_current_version() == 17
        with probing(fresh) as cur:
            assert rows(cur, "SELECT id, email FROM users ORDER BY id") == before
        execute(fresh, ("DELETE FROM users WHERE id IN ('twin-2', 'twin-4', 'twin-5')",))
        assert runner.run_migrations() == list(range(18, NEWEST + 1))


def test_upgrade_from_version_1_keeps_the_data(fresh: TestDatabase) -> None:
    v1_rows = (
        BASE_ROWS
        + CREDENTIAL_ROWS
        + (
            "INSERT INTO roles (id, name, description) VALUES ('role-1', 'org_admin', 'admins')",
            "INSERT INTO permissions (id, name) VALUES ('perm-1', 'read:users')",
            "INSERT INTO external_identities"
            " (id, user_id, provider_type, provider_id, external_id, email)"
            " VALUES ('ext-1', 'user-1', 'keycloak', 'kc', 'x-1', 'ada@example.com')",
            "INSERT INTO sessions (id, user_id, access_token_hash, expires_at, is_revoked)"
            " VALUES ('sess-1', 'user-1', 'th', '2030-01-01 00:00:00', false)",
            "INSERT INTO user_organizations (user_id, organization_id) VALUES ('user-1', 'org-2')",
            "INSERT INTO user_roles (user_id, role_id) VALUES ('user-1', 'role-1')",
            "INSERT INTO role_permissions (role_id, permission_id) VALUES ('role-1', 'perm-1')",
            "INSERT INTO user_permissions (user_id, permission_id) VALUES ('user-2', 'perm-1')",
            "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active, user_id,"
            " parent_key_id, scopes_json, expires_at) VALUES ('key-2', 'child', 'hash-2',"
            " 'kvx_efgh', 'personal', true, 'user-2', 'key-1', '[\"read\"]', '2031-06-01 12:00')",
            "INSERT INTO third_party_integrations (id, organization_id, user_id, connector,"
            " user_identifier, encrypted_auth_string, is_selected, is_active)"
            " VALUES ('int-1', 'org-1', 'user-1', 'github', 'ada', 'enc', true, true)",
        )
    )
    with runner_for(fresh.async_url) as runner, connect(fresh.sync_url) as conn:
        runner.run_migrations(target_version=1)
        execute(fresh, v1_rows)
        tables = sorted(table_names(conn, SCHEMA) - {"schema_versions"})
        columns = {
            table: [c[0] for c in describe_table(conn, SCHEMA, table).columns] for table in tables
        }

        def contents() -> dict[str, list[tuple]]:
            with conn.cursor() as cur:
                return {
                    table: rows(
                        cur, f"SELECT {', '.join(columns[table])} FROM {SCHEMA}.{table} ORDER BY 1"
                    )
                    for table in tables
                }

        kept = contents()
        assert all(kept.values())
        assert runner.run_migrations() == list(range(2, NEWEST + 1))

        # Only version 3 rewrites a value: the algorithm named by each hash.
        for n, (_, before, after) in enumerate(CREDENTIALS):
            row = kept["local_credentials"][n]
            kept["local_credentials"][n] = (*row[:2], after or before, *row[3:])
        assert contents() == kept
        with conn.cursor() as cur:
            assert rows(cur, "SELECT DISTINCT is_active FROM kavex.organizations") == [(True,)]
            assert rows(cur, "SELECT DISTINCT storage_mode, binding_mode FROM kavex.api_keys") == [
                ("hashed", "bearer")
            ]


def test_v019_downgrade_stops_while_an_identity_is_linked_in_several_organizations(
    fresh: TestDatabase,
) -> None:
    linked_at_home = LINK_ELSEWHERE.replace("link-2", "link-1").replace(
        "'user-2', 'org-2'", "'user-1', 'org-1'"
    )
    with runner_for(fresh.async_url) as runner:
        runner.run_migrations(target_version=1)
        execute(fresh, BASE_ROWS)
        runner.run_migrations(target_version=19)
        execute(fresh, (linked_at_home, LINK_ELSEWHERE))
        with pytest.raises(MigrationError) as stopped:
            runner.rollback(1, force=True)
        assert str(stopped.value) == (
            "Failed to rollback V19: External identities are linked to users of several "
            "organizations (oidc/idp/sub-1), which the schema before version 19 cannot hold: "
            "unlink all but one of each (unlink_external_identity), then downgrade again."
        )
        assert runner.get_current_version() == 19
        execute(fresh, ("DELETE FROM external_identities WHERE id = 'link-2'",))
        assert runner.rollback(1, force=True) == [19]
