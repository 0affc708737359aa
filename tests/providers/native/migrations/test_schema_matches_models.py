"""The newest schema, as the migrations build it, against the tables the models declare.

Both sides are read from PostgreSQL's catalogue: the migrations build schema "kavex", and the
models' metadata is created in a schema of its own in the same database. Whatever differs must
be one of the departures below, each of which the models leave to the migrations on purpose.
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from sqlalchemy import create_engine

from kavex.providers.native.migrations import KAVEX_SCHEMA
from kavex.providers.native.models import Base
from tests.conftest import TestDatabase
from tests.support.native_migrations import connect, runner_for
from tests.support.pg_catalog import TableShape, describe_table, table_names

MODELS_SCHEMA = "models_only"

# Database defaults that only the migrations give; the models default these on the client.
MIGRATED_DEFAULTS = {
    ("organizations", "is_active"): "true",
    ("agents", "status"): "'active'::character varying",
    ("agents", "max_delegation_depth"): "3",
    ("sso_partners", "sso_mode"): "'idp_initiated'::character varying",
    ("sso_partners", "user_provisioning"): "'jit'::character varying",
    ("sso_partners", "is_active"): "true",
}

# Keys and indexes that only the migrations create.
MIGRATED_ONLY: dict[str, set[tuple]] = {
    # fk_organizations_owner_id: organizations and users would otherwise refer to each other.
    "organizations": {("foreign_key", ("owner_id",), "users", ("id",), "SET NULL")},
    "api_keys": {
        (
            "index",
            "ix_api_keys_prev_key_preview",
            False,
            ("previous_key_preview",),
            "(previous_key_preview IS NOT NULL)",
        )
    },
    "audit_events": {
        ("index", "ix_audit_events_org_timestamp", False, ("organization_id", "timestamp"), None)
    },
    # Version 7 declares the column unique besides its unique index; the model has the index.
    "sso_partners": {("unique", None, ("consumer_key",))},
}


def facts(shape: TableShape, table: str, migrated_defaults: bool = False) -> set[tuple]:
    """A table's shape as comparable facts; column order is left out (versions append)."""
    found: set[tuple] = set()
    for name, type_, not_null, default in shape.columns:
        if migrated_defaults and default is None:
            default = MIGRATED_DEFAULTS.get((table, name))
        found.add(("column", name, type_, not_null, default))
    found.add(("primary_key", shape.primary_key))
    found |= {("foreign_key", *fk) for fk in shape.foreign_keys}
    found |= {("unique", *unique) for unique in shape.unique_constraints}
    found |= {("index", *index) for index in shape.indexes}
    return found


@pytest.fixture(scope="module")
def conn(database: TestDatabase) -> Iterator[object]:
    with runner_for(database.async_url) as runner:
        runner.run_migrations()
    engine = create_engine(database.sync_url.replace("postgresql://", "postgresql+psycopg2://", 1))
    try:
        with engine.begin() as sa_conn:
            sa_conn.exec_driver_sql(f"CREATE SCHEMA {MODELS_SCHEMA}")
            Base.metadata.create_all(
                sa_conn.execution_options(schema_translate_map={None: MODELS_SCHEMA})
            )
    finally:
        engine.dispose()
    with connect(database.sync_url) as raw:
        yield raw


def test_the_same_tables(conn: object) -> None:
    migrated = table_names(conn, KAVEX_SCHEMA) - {"schema_versions"}
    assert migrated == set(Base.metadata.tables) == table_names(conn, MODELS_SCHEMA)


@pytest.mark.parametrize("table", sorted(Base.metadata.tables))
def test_table_matches_its_model(conn: object, table: str) -> None:
    migrated = facts(describe_table(conn, KAVEX_SCHEMA, table), table)
    declared = facts(describe_table(conn, MODELS_SCHEMA, table), table, migrated_defaults=True)
    assert migrated - declared == MIGRATED_ONLY.get(table, set())
    assert declared - migrated == set()
