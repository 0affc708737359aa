"""The ``db`` commands on real databases: status, history, upgrade and rollback."""

from __future__ import annotations

import select
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from types import SimpleNamespace

import pytest
from sqlalchemy.ext.asyncio import create_async_engine

from kavex.cli.db_status import _history_line
from kavex.providers.native.migrations import MigrationRunner
from kavex.providers.native.migrations.runner import KAVEX_MIGRATION_LOCK_ID
from tests.cli.conftest import KAVEX, LATEST_VERSION, clean_environment, kavex, query, run
from tests.support.native_migrations import connect
from tests.support.pg_locks import table_locked
from tests.support.processes import default_sigint
from tests.support.untakeable_options import UNTAKEABLE

pytestmark = pytest.mark.usefixtures("development")


@pytest.fixture(scope="module")
def known(database_url: str) -> list[tuple[int, str, list[str]]]:
    """Every installed migration: version, description, downgrade warnings."""
    runner = MigrationRunner(create_async_engine(database_url))
    try:
        return [
            (m.version, m.description, m.get_downgrade_warnings())
            for m in runner._load_migrations()
        ]
    finally:
        runner.close()


def tag(version: int) -> str:
    return f"  V{version:03d}"


def test_a_database_without_the_schema(fresh_db, known) -> None:
    url = ("--database-url", fresh_db.async_url)
    version = run("db", "version", *url)
    assert version.exit_code == 0
    assert version.stdout.splitlines() == [
        "Kavex Schema: kavex",
        "Current version: 0",
        f"Latest version: {known[-1][0]}",
        f"Status: {len(known)} migration(s) pending",
    ]
    pending = run("db", "pending", *url)
    assert pending.stdout.splitlines() == [
        f"Pending migrations ({len(known)}):",
        "",
        *[f"{tag(v)}: {description}" for v, description, _ in known],
    ]
    history = run("db", "history", *url)
    assert history.exit_code == 0
    assert history.stdout.splitlines() == [
        "No migrations have been applied yet.",
        "",
        f"Run 'kavex db upgrade' to apply {len(known)} pending migration(s).",
    ]
    rollback = run("db", "rollback", *url, "--force")
    assert (rollback.exit_code, rollback.stdout) == (0, "No migrations to rollback.\n")


def test_upgrade_rollback_and_the_status_between(fresh_db, known) -> None:
    url = ("--database-url", fresh_db.async_url)
    dry = run("db", "upgrade", *url, "--dry-run")
    assert dry.stdout.splitlines() == [
        "DRY RUN - Would apply the following migrations:",
        "",
        *[f"{tag(v)}: {description}" for v, description, _ in known],
        "",
        "Run without --dry-run to apply.",
    ]
    assert run("db", "version", *url).stdout.splitlines()[1] == "Current version: 0"

    first = run("db", "upgrade", *url, "--target", "2")
    assert first.exit_code == 0, first.output
    assert first.stdout.splitlines() == [
        "Applying 2 migration(s)...",
        "",
        "Successfully applied 2 migration(s):",
        "  V001",
        "  V002",
    ]
    for target in ("2", "0", "-3"):
        assert run("db", "upgrade", *url, "--target", target).stdout == "No pending migrations.\n"
    assert run("db", "version", *url).stdout.splitlines()[-1] == (
        f"Status: {len(known) - 2} migration(s) pending"
    )

    rest = run("db", "upgrade", *url, "--target", "99999")
    assert rest.exit_code == 0
    assert rest.stdout.splitlines()[0] == f"Applying {len(known) - 2} migration(s)..."
    assert run("db", "version", *url).stdout.splitlines()[-1] == "Status: Up to date"
    assert run("db", "pending", *url).stdout == "No pending migrations.\n"
    assert run("db", "upgrade", *url, "--dry-run").stdout == "No pending migrations.\n"

    history = run("db", "history", *url).stdout.splitlines()
    assert history[:2] == ["Migration history:", ""]
    assert history[2] == f"{'Version':<10} {'Description':<40} {'Applied At':<20} {'Library':<10}"
    assert len(history[2]) == 83 and history[3] == "-" * 80
    assert [line[:4] for line in history[4:-2]] == [f"V{v:03d}" for v, _, _ in known]
    assert history[-2:] == ["", f"Total: {len(known)} migration(s) applied"]

    newest = known[-2:]
    listing = [
        line
        for v, description, warnings in reversed(newest)
        for line in [f"{tag(v)}: {description}", *[f"    WARNING: {w}" for w in warnings]]
    ]
    dry_rollback = run("db", "rollback", *url, "--steps", "2", "--dry-run")
    assert dry_rollback.stdout.splitlines() == [
        "DRY RUN - Would rollback the following migrations:",
        "",
        *listing,
        "",
        "Run without --dry-run to apply.",
    ]
    declined = run("db", "rollback", *url, "--steps", "2", input="n\n")
    assert declined.exit_code == 1
    assert declined.stdout.splitlines()[: 1 + len(listing)] == [
        "Rolling back 2 migration(s):",
        *listing,
    ]
    assert declined.stderr == "ERROR: not confirmed; nothing was rolled back.\n"
    assert run("db", "version", *url).stdout.splitlines()[-1] == "Status: Up to date"

    # A yes is the consent the runner asks for.
    accepted = run("db", "rollback", *url, input="y\n")
    assert accepted.exit_code == 0, accepted.output
    assert accepted.stdout.splitlines()[-3:] == [
        "",
        "Successfully rolled back 1 migration(s):",
        f"  V{known[-1][0]:03d}",
    ]
    forced = run("db", "rollback", *url, "--steps", "2", "--force")
    assert forced.stdout.splitlines()[-2:] == [f"  V{known[-2][0]:03d}", f"  V{known[-3][0]:03d}"]
    assert run("db", "version", *url).stdout.splitlines()[-1] == "Status: 3 migration(s) pending"


def test_an_upgrade_over_an_address_an_organisation_holds_twice_stops_in_one_line(
    fresh_db,
) -> None:
    url = ("--database-url", fresh_db.async_url)
    assert run("db", "upgrade", *url, "--target", "15").exit_code == 0
    query(
        fresh_db,
        "INSERT INTO kavex.organizations (id, name, slug) VALUES ('org-1', 'One', 'one');"
        " INSERT INTO kavex.users (id, username, email, is_active, is_verified, organization_id)"
        " VALUES ('u-1', 'ada', 'ada@example.com', true, false, 'org-1'),"
        " ('u-2', 'ada2', 'ADA@example.com', true, false, 'org-1')",
    )
    stopped = run("db", "upgrade", *url)
    assert stopped.exit_code == 1
    assert stopped.stderr == (
        "ERROR: Migration failed (database URL from --database-url): Failed to apply V16: "
        "Accounts of one organization share an e-mail address in different letter case, which "
        "look-ups read as one address (organization org-1: ada@example.com, ADA@example.com). "
        "Change the address of all but one account of each, or remove them, then upgrade "
        "again; until then the schema stays at version 15.\n"
    )
    assert "Current version: 15" in run("db", "version", *url).stdout.splitlines()


@pytest.mark.parametrize(("option", "named", "instead"), UNTAKEABLE)
def test_an_upgrade_refuses_an_option_the_store_cannot_take_and_changes_nothing(
    fresh_db, option: str, named: str, instead: str
) -> None:
    """As the store refuses it when made, naming the option and never its value: the upgrade
    read the URL its own way, so its driver quoted the value (invalid target_session_attrs
    value: "..."), the toolkit quoted a port, or the schema was made with options the store
    then refused at every start."""
    upgrade = run("db", "upgrade", "--database-url", f"{fresh_db.async_url}?{option}")
    assert upgrade.exit_code == 1
    assert upgrade.stderr.startswith(
        "ERROR: Invalid database URL (database URL from --database-url): "
        f"The database URL's query option {named!r} cannot be used: "
    )
    assert instead in upgrade.stderr
    assert "Qs7" not in upgrade.stdout + upgrade.stderr
    assert query(fresh_db, "SELECT 1 FROM pg_namespace WHERE nspname = 'kavex'") == []


@pytest.mark.parametrize(
    "command",
    [("rollback", "--force"), ("version",), ("pending",), ("history",)],
    ids=lambda command: command[0],
)
def test_every_db_command_reads_the_url_as_the_store_does(fresh_db, command) -> None:
    url = f"{fresh_db.async_url}?target_session_attrs=Qs7-bogus"
    refused = run("db", *command, "--database-url", url)
    assert refused.exit_code == 1
    assert "The database URL's query option 'target_session_attrs'" in refused.stderr
    assert "Qs7" not in refused.stdout + refused.stderr


def test_a_database_ahead_of_the_installation(fresh_db) -> None:
    url = ("--database-url", fresh_db.async_url)
    assert run("db", "upgrade", *url).exit_code == 0
    query(fresh_db, "INSERT INTO kavex.schema_versions (version, description) VALUES (9999, 'x')")
    assert run("db", "version", *url).stdout.splitlines()[-1] == (
        "Status: Database is ahead of installed migrations (unexpected)"
    )


def test_the_pending_count_is_counted_not_subtracted(monkeypatch, database) -> None:
    numbered = [SimpleNamespace(version=v, description=f"m{v}") for v in (1, 2, 5)]
    monkeypatch.setattr(MigrationRunner, "_load_migrations", lambda self: numbered)
    monkeypatch.setattr(MigrationRunner, "get_current_version", lambda self: 1)
    result = run("db", "version", "--database-url", database.async_url)
    assert result.stdout.splitlines()[-2:] == [
        "Latest version: 5",
        "Status: 2 migration(s) pending",
    ]


def test_a_failed_history_query_is_an_error(fresh_db) -> None:
    # A version table of another shape: the query itself fails.
    query(fresh_db, "CREATE SCHEMA kavex; CREATE TABLE kavex.schema_versions (version int)")
    result = run("db", "history", "--database-url", fresh_db.async_url)
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr.startswith(
        "ERROR: Failed to read migration history (database URL from --database-url): "
    )


@pytest.mark.parametrize(
    ("row", "line"),
    [
        (
            (7, "d" * 40, datetime(2026, 1, 2, 3, 4, 5), "0.1.0"),
            f"V007       {'d' * 40} 2026-01-02 03:04     0.1.0     ",
        ),
        (
            (1000, "e" * 41, None, ""),
            f"V1000       {'e' * 37}... {'N/A':<20} {'N/A':<10}",
        ),
        ((12, None, None, None), f"V012       {'':<40} {'N/A':<20} {'N/A':<10}"),
    ],
)
def test_history_lines(row, line: str) -> None:
    assert _history_line(row) == line


def _upgrade_to_interrupt(env: dict[str, str]) -> subprocess.Popen[str]:
    """A ``kavex db upgrade`` process that Ctrl-C reaches, its output in pipes."""
    return subprocess.Popen(
        [str(KAVEX), "db", "upgrade"],
        env=env,
        preexec_fn=default_sigint,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.interrupts
def test_ctrl_c_during_an_upgrade_ends_after_the_migration_under_way_and_says_where(
    fresh_db,
) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=fresh_db.async_url)
    assert kavex("db", "upgrade", "--target", "2", env=env).returncode == 0
    with connect(fresh_db.sync_url) as holder, holder.cursor() as cur:
        # Reads of the version table go on; the record of the next version waits for us.
        cur.execute("BEGIN; LOCK TABLE kavex.schema_versions IN EXCLUSIVE MODE")
        upgrade = _upgrade_to_interrupt(env)
        try:
            _wait_for(fresh_db, "INSERT INTO kavex.schema_versions")  # V003 done, unrecorded
            upgrade.send_signal(signal.SIGINT)
            said, _, _ = select.select([upgrade.stderr], [], [], 60)
            assert said, "no word of the interruption"
            assert upgrade.stderr.readline() == (  # type: ignore[union-attr]
                "WARNING: interrupted: the upgrade stops once the migration under way is done.\n"
            )
            cur.execute("COMMIT")
            out, err = upgrade.communicate(timeout=60)
        finally:
            upgrade.kill()
    assert upgrade.returncode == 130
    assert err.splitlines() == [
        f"ERROR: interrupted; the schema is at V003 (this run applied V003): `kavex db "
        f"upgrade` applies the {LATEST_VERSION - 3} pending migration(s)."
    ]
    assert "Aborted!" not in out + err
    assert query(fresh_db, "SELECT max(version) FROM kavex.schema_versions") == [(3,)]


@pytest.mark.interrupts
def test_ctrl_c_while_another_run_holds_the_lock_ends_the_wait_and_says_where(fresh_db) -> None:
    named = "the upgrade that waits"
    env = clean_environment(KAVEX_DATABASE_URL=fresh_db.async_url, PGAPPNAME=named)
    assert kavex("db", "upgrade", "--target", "2", env=env).returncode == 0
    with connect(fresh_db.sync_url) as holder, holder.cursor() as cur:
        cur.execute("BEGIN; SELECT pg_advisory_xact_lock(%s)", (KAVEX_MIGRATION_LOCK_ID,))
        upgrade = _upgrade_to_interrupt(env)
        try:
            said, _, _ = select.select([upgrade.stdout], [], [], 60)
            assert said, "no word of the upgrade"
            line = upgrade.stdout.readline()  # type: ignore[union-attr]
            assert line == f"Applying {LATEST_VERSION - 2} migration(s)...\n"
            _wait_for_another_ask(fresh_db, named)
            upgrade.send_signal(signal.SIGINT)
            out, err = upgrade.communicate(timeout=60)  # while the other run holds the lock
        finally:
            upgrade.kill()
        cur.execute("COMMIT")
    assert upgrade.returncode == 130
    assert err.splitlines() == [
        "WARNING: interrupted: the upgrade stops once the migration under way is done.",
        f"ERROR: interrupted; the schema is at V002 (this run applied none): `kavex db "
        f"upgrade` applies the {LATEST_VERSION - 2} pending migration(s).",
    ]
    assert "Aborted!" not in out + err
    assert query(fresh_db, "SELECT max(version) FROM kavex.schema_versions") == [(2,)]


def _wait_for_another_ask(db, named: str) -> None:
    """Until the sessions of ``db`` named ``named`` have sent a statement after this call
    began: an upgrade waiting for the lock asks for it again and again."""
    statement = (
        "SELECT array_agg(query_start ORDER BY pid) FROM pg_stat_activity"
        " WHERE datname = current_database() AND application_name = %s"
    )
    first = query(db, statement, named)
    for _ in range(1200):
        if query(db, statement, named) != first:
            return
        time.sleep(0.05)
    raise AssertionError("the upgrade sent no statement")


def test_a_rollback_shows_each_downgrade_warning_once(migrated_db, known) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=migrated_db.async_url)
    done = kavex("db", "rollback", "--steps", "2", "--force", env=env)
    assert done.returncode == 0, done.stderr
    shown = done.stdout + done.stderr
    warnings = [warning for _, _, listed in known[-2:] for warning in listed]
    assert warnings
    assert {warning: shown.count(warning) for warning in warnings} == dict.fromkeys(warnings, 1)
    assert done.stderr == ""


def _wait_for(db, statement: str) -> None:
    """Until a session of ``db`` waits for a lock on a statement that starts so."""
    for _ in range(1200):
        waiting = query(
            db,
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            " AND datname = current_database() AND query LIKE %s",
            statement + "%",
        )
        if waiting[0][0]:
            return
        time.sleep(0.05)
    raise AssertionError(f"no session came to wait on {statement!r}")


def test_upgrades_at_once_under_the_database_s_idle_transaction_limit_apply_each_version_once(
    fresh_db,
) -> None:
    # A managed database ends a session idle in a transaction after its limit; the upgrade's
    # lock is such a transaction for the whole run, which takes far longer than this.
    query(
        fresh_db, f'ALTER DATABASE "{fresh_db.name}" SET idle_in_transaction_session_timeout = 300'
    )
    env = clean_environment(KAVEX_DATABASE_URL=fresh_db.async_url)
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda _: kavex("db", "upgrade", env=env), range(2)))
    assert [(r.returncode, r.stderr) for r in runs] == [(0, ""), (0, "")]
    applied = query(fresh_db, "SELECT version FROM kavex.schema_versions ORDER BY 1")
    assert [row[0] for row in applied] == list(range(1, LATEST_VERSION + 1))


# Commands whose work the server ends, each on its own driver: the upgrade's reads the
# command line's options (PGOPTIONS), the store's its own statement_timeout, above the
# database's and the role's. A table each reads first is locked meanwhile, so its statement
# waits until the server acts: at a limit, or when the waiting session is ended (as
# idle_session_timeout, an administrator or a restart end one).
UPGRADE = ("db", "upgrade")
STORE = ("bootstrap-admin", "--email", "ada@example.com")
_LIFTED = "or where the database or the role sets it (ALTER DATABASE or ALTER ROLE ... RESET {})"
SERVER_LIMITS = [
    pytest.param(
        UPGRADE,
        "PGOPTIONS",
        "statement_timeout",
        "; raise it for this command (PGOPTIONS='-c statement_timeout=0') "
        + _LIFTED.format("statement_timeout"),
        id="upgrade-statement_timeout",
    ),
    pytest.param(
        UPGRADE,
        "PGOPTIONS",
        "lock_timeout",
        "; raise it for this command (PGOPTIONS='-c lock_timeout=0') "
        + _LIFTED.format("lock_timeout"),
        id="upgrade-lock_timeout",
    ),
    pytest.param(
        UPGRADE,
        None,
        None,
        "; raise it for this command (PGOPTIONS='-c idle_session_timeout=0') "
        + _LIFTED.format("idle_session_timeout"),
        id="upgrade-session_ended",
    ),
    pytest.param(
        STORE,
        None,
        "statement_timeout",  # the store's own: nothing the server sets
        "the store cancels a statement that runs past its own statement_timeout"
        " (NativeConfig.statement_timeout), waits for locks included: another session may hold"
        " a lock the command needs",
        id="store-statement_timeout",
    ),
    pytest.param(
        STORE,
        "ALTER DATABASE",
        "lock_timeout",
        "; raise it " + _LIFTED.format("lock_timeout").removeprefix("or "),
        id="store-lock_timeout",
    ),
    pytest.param(
        STORE,
        None,
        None,
        "; raise it " + _LIFTED.format("idle_session_timeout").removeprefix("or "),
        id="store-session_ended",
    ),
]


@pytest.mark.parametrize(("command", "set_by", "setting", "advice"), SERVER_LIMITS)
def test_work_the_server_stops_at_its_limit_is_told_so_with_how_to_lift_it(
    fresh_db, command: tuple[str, ...], set_by: str | None, setting: str | None, advice: str
) -> None:
    env = clean_environment(KAVEX_DATABASE_URL=fresh_db.async_url)
    assert kavex("db", "upgrade", "--target", "2", env=env).returncode == 0
    if set_by == "PGOPTIONS":
        env["PGOPTIONS"] = f"-c {setting}=100"
    elif set_by == "ALTER DATABASE":
        query(fresh_db, f'ALTER DATABASE "{fresh_db.name}" SET {setting} = 100')
    with table_locked(fresh_db.sync_url, "kavex.schema_versions") as held:
        stopped = subprocess.Popen(
            [str(KAVEX), *command], env=env, stderr=subprocess.PIPE, text=True
        )
        try:
            if setting is None:
                held.wait_for_waiters(1)
                query(fresh_db, "SELECT pg_terminate_backend(%s)", held.waiter())
            _, err = stopped.communicate(timeout=60)
        finally:
            stopped.kill()
    assert stopped.returncode == 1
    assert err.startswith(
        "ERROR: The database stopped the command (database URL from KAVEX_DATABASE_URL): "
    )
    assert err.endswith(f"{advice}\n")
    assert len(err.splitlines()) == 1
    assert query(fresh_db, "SELECT max(version) FROM kavex.schema_versions") == [(2,)]
