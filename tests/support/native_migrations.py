"""Helpers for tests of the native migration runner: runners on real databases and
throw-away versions packages."""

from __future__ import annotations

import textwrap
import time
import uuid
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import psycopg2
import pytest
from psycopg2 import errors

# A delete that an ON DELETE RESTRICT reference refuses: foreign_key_violation (23503) up to
# PostgreSQL 17, restrict_violation (23001) from 18 on.
RESTRICT_REFUSED = (errors.ForeignKeyViolation, errors.RestrictViolation)


@contextmanager
def runner_for(async_url: str) -> Iterator[object]:
    """A ``MigrationRunner`` on the database at ``async_url``, closed afterwards."""
    from sqlalchemy.ext.asyncio import create_async_engine

    from kavex.providers.native.migrations.runner import MigrationRunner

    engine = create_async_engine(async_url)
    runner = MigrationRunner(engine)
    try:
        yield runner
    finally:
        runner.close()
        engine.sync_engine.dispose()


@contextmanager
def fresh_database(server: Any) -> Iterator[Any]:
    """A new database on ``server``, dropped afterwards."""
    from tests.conftest import drop_database, make_database

    db = make_database(server)
    try:
        yield db
    finally:
        drop_database(server, db)


# What a database or a role may set that ends a session, or its transaction, from the server;
# those this server does not know are not in its list.
_NO_SERVER_LIMITS = (
    "SELECT set_config(name, '0', false) FROM pg_settings WHERE name IN"
    " ('idle_in_transaction_session_timeout', 'idle_session_timeout', 'transaction_timeout')"
)


def until_the_server_ends_one(sync_url: str, *, in_transaction: bool) -> None:
    """Return once the server has ended a session that this opens and leaves idle, inside a
    transaction or outside one: by then the database's limit has run out on every session of
    the caller's left so since before the call, and the server ended it unless that session
    was kept from the limit. The session that watches is kept from every limit."""
    watcher = psycopg2.connect(sync_url)
    left = psycopg2.connect(sync_url)
    try:
        watcher.autocommit = True
        left.autocommit = not in_transaction
        with watcher.cursor() as cur:
            cur.execute(_NO_SERVER_LIMITS)
        with left.cursor() as cur:
            cur.execute("SELECT pg_backend_pid()")
            (pid,) = cur.fetchone()
        with watcher.cursor() as cur:
            for _ in range(2400):
                cur.execute("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,))
                if not cur.fetchone()[0]:
                    return
                time.sleep(0.05)
        raise AssertionError("the server never ended a session left idle")
    finally:
        left.close()
        watcher.close()


# The name the watching session of ``until_a_session_named_ends`` goes by.
WATCHING = "watching for a session to end"


def until_a_session_named_ends(sync_url: str, name: str) -> None:
    """Return once a session of the database at ``sync_url`` whose application name is
    ``name`` has been there and ended. Start those sessions once the watch is on
    (``until_watching``), so that none is missed."""
    watcher = psycopg2.connect(sync_url)
    try:
        watcher.autocommit = True
        with watcher.cursor() as cur:
            cur.execute(_NO_SERVER_LIMITS)
            cur.execute("SET application_name = %s", (WATCHING,))
            seen: set[int] = set()
            for _ in range(2400):
                cur.execute(
                    "SELECT pid FROM pg_stat_activity"
                    " WHERE datname = current_database() AND application_name = %s",
                    (name,),
                )
                there = {pid for (pid,) in cur.fetchall()}
                if seen - there:
                    return
                seen |= there
                time.sleep(0.05)
        raise AssertionError(f"no session named {name!r} ended")
    finally:
        watcher.close()


def until_watching(sync_url: str) -> None:
    """Until ``until_a_session_named_ends`` watches the database at ``sync_url``."""
    with connect(sync_url) as conn, conn.cursor() as cur:
        for _ in range(2400):
            cur.execute(
                "SELECT count(*) FROM pg_stat_activity"
                " WHERE datname = current_database() AND application_name = %s",
                (WATCHING,),
            )
            if cur.fetchone()[0]:
                return
            time.sleep(0.05)
    raise AssertionError("nothing came to watch for a session to end")


def end_the_session_holding(sync_url: str, lock_id: int) -> None:
    """End, from the server, the session of the database at ``sync_url`` that holds the
    advisory lock ``lock_id`` (a key below 2**32), as an operator or a failover may."""
    with connect(sync_url) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory'"
            " AND granted AND objid = %s::oid AND database ="
            " (SELECT oid FROM pg_database WHERE datname = current_database())",
            (lock_id,),
        )
        assert [ended for (ended,) in cur.fetchall()] == [True]


@contextmanager
def connect(sync_url: str) -> Iterator[psycopg2.extensions.connection]:
    """An autocommit psycopg2 connection, closed afterwards."""
    conn = psycopg2.connect(sync_url)
    conn.autocommit = True
    try:
        yield conn
    finally:
        conn.close()


def use_versions_package(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, units: dict[str, str]
) -> Path:
    """Point discovery at a new package holding ``units`` (file name -> source)."""
    from kavex.providers.native.migrations import runner

    name = f"kavex_test_versions_{uuid.uuid4().hex[:8]}"
    package = tmp_path / name
    package.mkdir()
    (package / "__init__.py").write_text("")
    for file_name, source in units.items():
        (package / file_name).write_text(textwrap.dedent(source))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(runner, "_VERSIONS_DIR", package)
    monkeypatch.setattr(runner, "_VERSIONS_PACKAGE", name)
    return package


def table_migration(version: int, *, fail_up: bool = False, fail_down: bool = False) -> str:
    """Source of a migration that creates table ``t<version>`` and can fail after DDL."""
    return f"""
from sqlalchemy import Column, Integer

from kavex.providers.native.migrations import BaseMigration


class M{version:03d}(BaseMigration):
    version = {version}
    description = "table t{version}"

    def upgrade(self, ops, inspector):
        if not self._table_exists(inspector, "t{version}"):
            ops.create_table("t{version}", Column("id", Integer, primary_key=True))
        if {fail_up}:
            raise RuntimeError("boom up {version}")

    def downgrade(self, ops, inspector):
        if self._table_exists(inspector, "t{version}"):
            ops.drop_table("t{version}")
        if {fail_down}:
            raise RuntimeError("boom down {version}")

    def get_downgrade_warnings(self):
        return ["t{version} is dropped"]
"""
