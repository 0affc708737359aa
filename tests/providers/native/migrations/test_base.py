"""The existence checks of the migration base class against a real catalogue."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from sqlalchemy import create_engine, inspect
from sqlalchemy.engine import Engine

from kavex.providers.native.migrations import BaseMigration
from tests.conftest import TestDatabase
from tests.support.native_migrations import connect


class Probe(BaseMigration):
    version = 1
    description = "probe"

    def upgrade(self, ops, inspector) -> None:
        pass

    def downgrade(self, ops, inspector) -> None:
        pass


class CountingInspector:
    """Passes calls on to a real inspector and remembers which ones were made."""

    def __init__(self, inner) -> None:
        self.inner = inner
        self.calls: list[str] = []

    def __getattr__(self, name: str):
        self.calls.append(name)
        return getattr(self.inner, name)


@pytest.fixture(scope="module")
def sync_engine(database: TestDatabase) -> Iterator[Engine]:
    with connect(database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "CREATE SCHEMA kavex;"
            "CREATE TABLE public.elsewhere (id int);"
            "CREATE TABLE kavex.parent (id int PRIMARY KEY);"
            "CREATE TABLE kavex.child ("
            "  id int PRIMARY KEY,"
            "  parent_id int CONSTRAINT fk_child_parent REFERENCES kavex.parent (id),"
            "  code text, other text,"
            "  CONSTRAINT uq_child_code UNIQUE (code));"
            "CREATE INDEX ix_child_other ON kavex.child (other);"
            "CREATE TABLE kavex.anon (a int UNIQUE);"
        )
    engine = create_engine(database.sync_url.replace("postgresql://", "postgresql+psycopg2://", 1))
    yield engine
    engine.dispose()


@pytest.fixture
def inspector(sync_engine: Engine) -> CountingInspector:
    return CountingInspector(inspect(sync_engine))


@pytest.mark.parametrize(
    ("check", "args", "expected"),
    [
        ("_table_exists", ("child",), True),
        ("_table_exists", ("elsewhere",), False),  # only in another schema
        ("_table_exists", ("Child",), False),
        ("_column_exists", ("child", "code"), True),
        ("_column_exists", ("child", "CODE"), False),
        ("_index_exists", ("child", "ix_child_other"), True),
        ("_index_exists", ("child", "IX_child_other"), False),
        ("_constraint_exists", ("child", "uq_child_code"), True),
        ("_constraint_exists", ("child", "UQ_child_code"), False),
        ("_constraint_exists", ("child", "fk_child_parent"), False),
        ("_constraint_exists", ("child", "ix_child_other"), False),
        ("_constraint_exists", ("child", "child_pkey"), False),
        ("_constraint_exists", ("parent", "uq_child_code"), False),  # no unique constraints
        ("_constraint_exists", ("anon", ""), False),
    ],
)
def test_checks(inspector: CountingInspector, check: str, args: tuple[str, ...], expected) -> None:
    assert getattr(Probe(), check)(inspector, *args) is expected


@pytest.mark.parametrize("check", ["_column_exists", "_index_exists", "_constraint_exists"])
def test_missing_table_is_not_reflected(inspector: CountingInspector, check: str) -> None:
    assert getattr(Probe(), check)(inspector, "missing", "x") is False
    assert inspector.calls == ["get_table_names"]


def test_constraint_check_sees_server_named_uniques(inspector: CountingInspector) -> None:
    (unique,) = inspector.inner.get_unique_constraints("anon", schema="kavex")
    assert Probe()._constraint_exists(inspector, "anon", unique["name"]) is True


def test_defaults_of_the_base() -> None:
    probe = Probe()
    assert probe.pre_upgrade_check(None) is True  # type: ignore[arg-type]
    warnings = probe.get_downgrade_warnings()
    warnings.append("changed")
    assert probe.get_downgrade_warnings() == []


def test_abstract_operations_are_required() -> None:
    class UpOnly(BaseMigration):
        version = 2
        description = "up only"

        def upgrade(self, ops, inspector) -> None:
            pass

    for cls in (BaseMigration, UpOnly):
        with pytest.raises(TypeError):
            cls()  # type: ignore[abstract]
