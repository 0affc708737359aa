"""Fixtures shared by the whole suite: a real PostgreSQL server and a fresh database per module,
and the run's one real Keycloak server, started when a test first asks for it. Each worker
process of a distributed run has its own server and database names (``tests.support.parallel``
says how the tests are handed out)."""

from __future__ import annotations

import itertools
import uuid
from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import pytest
from hypothesis import settings

from kavex.core import unavailability
from kavex.core.interval_lines import IntervalLines
from kavex.providers.keycloak import KeycloakConfig
from kavex.providers.native import utils as native_utils
from tests.support import keycloak, pgbouncer, postgres
from tests.support.processes import INTERRUPTS

pytest_plugins = ["tests.support.parallel"]

# Property tests run the same fixed examples on every run and machine, within a small budget, and
# leave no example database behind.
settings.register_profile("kavex", derandomize=True, max_examples=60, deadline=None, database=None)
settings.load_profile("kavex")

# Passwords hashed in this process cost the least Argon2id takes: at the store's own cost (64 MiB
# over four lanes, three passes) each hash or check took about 0.4 s of a core, thousands of them
# a run, and no test measures what a hash costs. A hash records its cost, so the store's own
# hashes (the dummy one, those of a command started as a program) are checked at theirs; a test
# whose hashes must cost what the store's do asks for ``stored_password_cost``.
_STORED_PASSWORD_COST = native_utils.pwd_context.to_string()
_TEST_PASSWORD_COST = {
    "argon2__memory_cost": 1024,
    "argon2__time_cost": 1,
    "argon2__parallelism": 1,
}
native_utils.pwd_context.update(**_TEST_PASSWORD_COST)

_RUN_PREFIX = f"kavex_t_{uuid.uuid4().hex[:8]}"
_counter = itertools.count(1)


@dataclass(frozen=True)
class TestDatabase:
    """One throw-away database: its name and the URLs that reach it."""

    __test__ = False  # not a test class, whatever its name says

    name: str
    sync_url: str
    async_url: str


def _admin(server: postgres.Server, statement: str) -> None:
    import psycopg2

    conn = psycopg2.connect(server.dsn("postgres"))
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute(statement)
    finally:
        conn.close()


@pytest.fixture(autouse=True)
def _no_outage_logged_yet() -> None:
    """Each test starts as a fresh process does: an outage it meets has its line, whatever
    outage an earlier test met within the log's interval. (No monkeypatch: its teardown
    would then come after that of the fixtures that need the test's own patches undone.)"""
    unavailability._OUTAGE_LINES = IntervalLines(unavailability.UNAVAILABLE_LOG_INTERVAL)


@contextmanager
def at_the_stored_password_cost() -> Iterator[None]:
    """Passwords hashed meanwhile at the store's own cost."""
    native_utils.pwd_context.load(_STORED_PASSWORD_COST)
    try:
        yield
    finally:
        native_utils.pwd_context.update(**_TEST_PASSWORD_COST)


@pytest.fixture
def stored_password_cost() -> Iterator[None]:
    """Passwords hashed during the test at the store's own cost."""
    with at_the_stored_password_cost():
        yield


@pytest.fixture(scope="session")
def pg_server() -> Iterator[postgres.Server]:
    """The PostgreSQL server of this run, with a run-specific template database on it."""
    server = postgres.acquire()
    template = f"{_RUN_PREFIX}_template"
    try:
        _admin(server, f"CREATE DATABASE \"{template}\" TEMPLATE template0 ENCODING 'UTF8'")
        _admin(server, f'ALTER DATABASE "{template}" WITH IS_TEMPLATE true')
        yield server
    finally:
        try:
            _admin(server, f'ALTER DATABASE "{template}" WITH IS_TEMPLATE false')
            _admin(server, f'DROP DATABASE IF EXISTS "{template}" WITH (FORCE)')
        finally:
            server.stop()


@pytest.fixture(scope="session")
def pgbouncer_in(pg_server: postgres.Server) -> Iterator[Callable[[str], pgbouncer.Bouncer]]:
    """``pgbouncer_in(mode)``: this worker's PgBouncer in ``mode`` ("session" or
    "transaction") in front of the run's server, with nothing set but what it needs to run,
    started at first use; the test is skipped, saying why, where PgBouncer is not installed."""
    started: dict[str, pgbouncer.Bouncer] = {}

    def bouncer(mode: str) -> pgbouncer.Bouncer:
        if mode not in started:
            started[mode] = pgbouncer.start(pg_server, mode)
        return started[mode]

    try:
        yield bouncer
    finally:
        for running in started.values():
            running.stop()


@pytest.fixture
def haltable_pg_server() -> Iterator[postgres.Server]:
    """A PostgreSQL server of the test's own, which the test may halt to cause an outage."""
    server = postgres.acquire_own()
    try:
        yield server
    finally:
        server.stop()


def make_database(
    server: postgres.Server, template: TestDatabase | None = None, locale: str | None = None
) -> TestDatabase:
    """Create a fresh database from the run's template, or a copy of ``template``, or an empty
    one whose collation and character classes are ``locale``'s; drop it with
    ``drop_database``."""
    name = f"{_RUN_PREFIX}_{next(_counter)}"
    if locale is not None:
        _admin(
            server,
            f"CREATE DATABASE \"{name}\" TEMPLATE template0 ENCODING 'UTF8'"
            f" LC_COLLATE '{locale}' LC_CTYPE '{locale}'",
        )
    else:
        source = f"{_RUN_PREFIX}_template" if template is None else template.name
        _admin(server, f'CREATE DATABASE "{name}" TEMPLATE "{source}"')
    return TestDatabase(name, server.dsn(name), server.async_url(name))


def utf8_locale(server: postgres.Server) -> str | None:
    """A UTF-8 locale of the server's whose ``lower()`` folds beyond ASCII (the Kelvin sign to
    "k"), as a database created under it does; none where the server has no such locale."""
    import psycopg2

    conn = psycopg2.connect(server.dsn("postgres"))
    try:
        with conn.cursor() as cur:
            cur.execute(
                "SELECT collname, collcollate FROM pg_collation WHERE collprovider = 'c'"
                " AND collencoding = pg_char_to_encoding('UTF8')"
                " AND collcollate NOT IN ('C', 'POSIX')"
                " ORDER BY collcollate <> 'en_US.utf8', collcollate"
            )
            for name, locale in cur.fetchall():
                cur.execute(f"SELECT lower(U&'\\212A' COLLATE \"{name}\") = 'k'")
                if cur.fetchone() == (True,):
                    return str(locale)
    finally:
        conn.close()
    return None


def drop_database(server: postgres.Server, database: TestDatabase) -> None:
    _admin(server, f'DROP DATABASE IF EXISTS "{database.name}" WITH (FORCE)')


@pytest.fixture(scope="module")
def database(pg_server: postgres.Server) -> Iterator[TestDatabase]:
    """A fresh, empty database for the test module, dropped when the module is done."""
    db = make_database(pg_server)
    try:
        yield db
    finally:
        drop_database(pg_server, db)


@pytest.fixture(scope="module")
def database_url(database: TestDatabase) -> str:
    """The asyncpg URL of the module's database."""
    return database.async_url


@pytest.fixture
async def engine(database_url: str) -> AsyncIterator[object]:
    """An async SQLAlchemy engine on the module's database, disposed after the test."""
    from sqlalchemy.ext.asyncio import create_async_engine

    eng = create_async_engine(database_url)
    try:
        yield eng
    finally:
        await eng.dispose()


# What the run's Keycloak took to come up, for the summary; a worker hands its lines on.
_keycloak_lines: list[str] = []


@pytest.fixture(scope="session")
def keycloak_server() -> Iterator[keycloak.KeycloakServer]:
    """The real Keycloak of this run; a provisioning failure fails the tests, never skips."""
    server = keycloak.start()
    _keycloak_lines.append(
        f"Keycloak {keycloak.KEYCLOAK_VERSION}: provisioned in {server.provision_seconds:.1f} s, "
        f"started with the test realm in {server.start_seconds:.1f} s"
    )
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def keycloak_config(keycloak_server: keycloak.KeycloakServer) -> KeycloakConfig:
    """A configuration of the back end's client on the run's realm, with the administrator."""
    return KeycloakConfig(
        server_url=keycloak_server.base_url,
        realm=keycloak_server.realm,
        client_id=keycloak_server.client_id,
        client_secret=keycloak_server.client_secret,
        admin_username=keycloak_server.admin_username,
        admin_password=keycloak_server.admin_password,
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        f"{INTERRUPTS}: a test that sends its program SIGINT, run again with SIGINT ignored",
    )


def pytest_sessionfinish(session: pytest.Session) -> None:
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["keycloak_lines"] = _keycloak_lines


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: object) -> None:
    _keycloak_lines.extend(getattr(node, "workeroutput", {}).get("keycloak_lines", []))


def pytest_terminal_summary(terminalreporter: pytest.TerminalReporter) -> None:
    for line in _keycloak_lines:
        terminalreporter.write_line(line)
