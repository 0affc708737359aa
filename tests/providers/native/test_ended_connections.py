"""Connections the server or the network ended while they sat in the pool cost no operation
anything while the database is up: every road (a login, an ORM read such as ``list_agents``,
a read outside a transaction, a session check) is answered as if nothing had happened, after
the server terminated the store's connections, closed them while idle
(``idle_session_timeout``), or after a network that reset each one as its next statement was
sent. A connection the server ends in the middle of a transaction costs nothing either where
the transaction only read so far (a login's look-ups among them); where it wrote, holds a
lock, or sent its COMMIT, the caller gets the outage and nothing is written twice; a read's
write on the side (a stamp of its last use, a grace period's clearing), which is the same
however often it is sent, is written again. An ended connection is replaced by one
connection, whichever it was."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from contextlib import AbstractContextManager, contextmanager, nullcontext
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit

import pytest
from sqlalchemy import Column, Integer, MetaData, Table, event, func, insert, select
from sqlalchemy.ext.asyncio import AsyncConnection

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.request_deadline import RequestDeadline
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import PasswordCredentials
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support import native_outage
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_outage import PASSWORD, Seeded, native_gateway, seed
from tests.support.native_store import sql
from tests.support.pg_admin import admin
from tests.support.pg_connections import connections_open, connections_opened, end_one
from tests.support.postgres import Server

# The server closes a connection idle this long (milliseconds); the test idles past it.
IDLE_LIMIT_MS = 200


def _admin(database: TestDatabase, statement: str) -> int:
    return admin(database.sync_url, statement)


def _terminate_others(database: TestDatabase) -> int:
    # Called on the loop's own thread: the farewells wait unread when the operation begins.
    return _admin(
        database,
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        " AND backend_type = 'client backend'",
    )


@contextmanager
def _idle_sessions_closed(database: TestDatabase) -> Iterator[None]:
    # For connections opened from now on: the store's are made after this.
    _admin(database, f'ALTER DATABASE "{database.name}" SET idle_session_timeout = {IDLE_LIMIT_MS}')
    try:
        yield
    finally:
        _admin(database, f'ALTER DATABASE "{database.name}" RESET idle_session_timeout')


@dataclass
class Fault:
    """How the store's connections end, between two operations."""

    name: str
    proxy: HoldingProxy | None = None

    async def strike(self, database: TestDatabase) -> None:
        if self.name == "terminated":
            assert _terminate_others(database) > 0
        elif self.name == "closed while idle":
            await asyncio.sleep(3 * IDLE_LIMIT_MS / 1000)
        else:
            assert self.proxy is not None and self.proxy.cut_open_connections() > 0


FAULTS = ["terminated", "closed while idle", "reset at the next statement"]


@pytest.fixture
async def seeded(native_config: Callable[..., Any]) -> Seeded:
    return await seed(native_config(enable_audit_log=False))


@pytest.fixture(params=FAULTS)
async def store_and_fault(
    request: pytest.FixtureRequest,
    native_config: Callable[..., Any],
    native_database: TestDatabase,
    seeded: Seeded,
) -> AsyncIterator[tuple[IAMGateway, Fault]]:
    fault = Fault(request.param)
    url = native_database.async_url
    with _setting(fault, native_database) as proxy:
        if proxy is not None:
            address = urlsplit(url)
            url = proxy.in_front_of(url, address.port or 5432)
            fault.proxy = proxy
        gateway = native_gateway(native_config(database_url=url, enable_audit_log=False))
        await gateway.initialize()
        try:
            yield gateway, fault
        finally:
            await gateway.close()


def _setting(fault: Fault, database: TestDatabase) -> AbstractContextManager[Any]:
    if fault.name == "closed while idle":
        return _idle_sessions_closed(database)
    if fault.name == "reset at the next statement":
        address = urlsplit(database.async_url)
        return holding_proxy(address.hostname or "127.0.0.1", address.port or 5432)
    return nullcontext()


async def _login(gateway: IAMGateway, seeded: Seeded) -> Any:
    result = await gateway.authenticate(
        PasswordCredentials(email=seeded.email, password=PASSWORD), seeded.organization_id
    )
    return result.is_ok


async def _agents(gateway: IAMGateway, seeded: Seeded) -> Any:
    agents = await gateway.list_agents(
        organization_id=seeded.organization_id, owner_user_id=seeded.user_id
    )
    return len(agents)


async def _user(gateway: IAMGateway, seeded: Seeded) -> Any:
    return (await gateway.get_user(seeded.user_id, seeded.organization_id)).value.id


async def _session(gateway: IAMGateway, seeded: Seeded) -> Any:
    return (await gateway.validate_session(seeded.session_token, seeded.organization_id)).value.id


ROADS: dict[str, Callable[[IAMGateway, Seeded], Awaitable[Any]]] = {
    "login": _login,
    "list_agents": _agents,
    "user read outside a transaction": _user,
    "session check": _session,
}


@pytest.mark.parametrize("road", list(ROADS))
async def test_every_road_is_answered_after_the_pools_connections_ended(
    store_and_fault: tuple[IAMGateway, Fault],
    native_database: TestDatabase,
    seeded: Seeded,
    road: str,
) -> None:
    gateway, fault = store_and_fault
    operation = ROADS[road]
    # Several connections in the pool, each used once and idle now.
    calm = await asyncio.gather(*[operation(gateway, seeded) for _ in range(3)])
    await fault.strike(native_database)
    after = await asyncio.gather(*[operation(gateway, seeded) for _ in range(3)])
    assert after == calm
    assert await operation(gateway, seeded) == calm[0]


# What a transaction sends, statement by statement, on a scratch table of the store's schema.
ROWS = Table("ended_connection_rows", MetaData(), Column("id", Integer, primary_key=True))
READ = select(ROWS.c.id).where(ROWS.c.id < 0)
LOCKING_READ = READ.with_for_update()
ADVISORY_LOCK = select(func.pg_advisory_xact_lock(4242))
# Inserted in batches of two rows, each batch a statement of its own.
IN_BATCHES = insert(ROWS).returning(ROWS.c.id).execution_options(insertmanyvalues_page_size=2)
MANY = 5


def _write(n: int) -> Any:
    return insert(ROWS).values(id=n)


async def _send(connection: AsyncConnection, step: str, n: int) -> None:
    if step == "read":
        await connection.execute(READ)
    elif step == "locking read":
        await connection.execute(LOCKING_READ)
    elif step == "advisory lock":
        await connection.execute(ADVISORY_LOCK)
    elif step == "write":
        await connection.execute(_write(n))
    else:
        await connection.execute(IN_BATCHES, [{"id": 100 + i} for i in range(MANY)])


@dataclass(frozen=True)
class Ending:
    """A transaction's statements, the connection ended before those numbered in ``ends``
    (1 the first; "commit" before its COMMIT), and what the caller is to get: "answered"
    with the rows stored, or the outage with nothing stored."""

    steps: tuple[str, ...]
    ends: tuple[int | str, ...]
    answered: bool
    stored: int = 0


ENDINGS = {
    # Nothing of the transaction can have taken, and it held nothing: begun again.
    "its first statement, a read": Ending(("read",), (1,), True),
    "its first statement, a write": Ending(("write", "read"), (1,), True, 1),
    "a read after a read": Ending(("read", "read"), (2,), True),
    "a read after three reads": Ending(("read", "read", "read", "read"), (4,), True),
    "a write's first statement, then a read": Ending(("write", "read", "read"), (1, 3), False),
    # It wrote, or holds a lock the fresh connection would not: never sent again.
    "a write after the first statement": Ending(("read", "write"), (2,), False),
    "a read after a write": Ending(("write", "read"), (2,), False),
    "the COMMIT": Ending(("write", "read"), ("commit",), False),
    "a multi-row insert": Ending(("read", "in batches"), (2,), False),
    "a multi-row insert between its batches": Ending(("in batches",), (2,), False),
    "a locking read after a read": Ending(("read", "locking read", "read"), (2,), True),
    "an advisory lock after a read": Ending(("read", "advisory lock", "write"), (2,), True, 1),
    "a read after a locking read": Ending(("locking read", "read"), (2,), False),
    "a read after an advisory lock": Ending(("advisory lock", "read"), (2,), False),
    # Begun again once: the second connection ending too is the outage.
    "a read, and the fresh connection's next read": Ending(("read", "read", "read"), (2, 3), False),
}


def _terminate(database: TestDatabase, pid: int) -> None:
    # Waits for the backend to be gone: its farewell lies unread in the store's socket.
    _admin(database, f"SELECT pg_terminate_backend({pid}, 10000)")


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS)
async def test_a_transaction_that_meets_an_ended_connection_is_begun_again_only_when_nothing_can_have_taken(
    native_config: Callable[..., Any],
    native_database: TestDatabase,
    seeded: Seeded,
    ending: Ending,
) -> None:
    """The server ends the connection (pg_terminate_backend) just before a chosen statement of
    a transaction on the store's engine: the transaction goes on as if nothing happened where
    it only read so far, or had sent nothing; else the caller gets the outage, and nothing
    was written twice, or at all."""
    store = NativeProvider(native_config(enable_audit_log=False))
    await store.initialize()
    engine = store.engine
    _admin(native_database, "DROP TABLE IF EXISTS kavex.ended_connection_rows")
    _admin(native_database, "CREATE TABLE kavex.ended_connection_rows (id integer PRIMARY KEY)")
    sent = 0

    def before_statement(connection: Any, *_: Any) -> None:
        nonlocal sent
        sent += 1
        if sent in ending.ends:
            _terminate(native_database, connection.connection.driver_connection.get_server_pid())

    def before_commit(connection: Any) -> None:
        if "commit" in ending.ends:
            _terminate(native_database, connection.connection.driver_connection.get_server_pid())

    event.listen(engine.sync_engine, "before_cursor_execute", before_statement)
    event.listen(engine.sync_engine, "commit", before_commit)
    try:
        async with engine.connect() as connection:
            try:
                for n, step in enumerate(ending.steps):
                    await _send(connection, step, n)
                await connection.commit()
                outcome = "answered"
            except ProviderUnavailableError:
                outcome = "outage"
    finally:
        event.remove(engine.sync_engine, "before_cursor_execute", before_statement)
        event.remove(engine.sync_engine, "commit", before_commit)
        await store.close()
    stored = _admin(native_database, "SELECT count(*) FROM kavex.ended_connection_rows")
    assert (outcome, stored) == (
        ("answered" if ending.answered else "outage"),
        ending.stored,
    )


# A login's statements in a transaction, by what they read: the identity's user and its
# roles after the identity, the password the session is held to after the organisation.
LOGIN_READS = {
    "the identity's user": "FROM kavex.users",
    "the user's roles": "JOIN kavex.user_roles",
    "the password, locked": "FROM kavex.local_credentials",
}


@pytest.mark.parametrize("read", LOGIN_READS.values(), ids=LOGIN_READS)
async def test_a_login_whose_connection_ends_between_its_reads_is_answered(
    native_config: Callable[..., Any], native_database: TestDatabase, seeded: Seeded, read: str
) -> None:
    """The server ends the login's connection just before a read in the middle of one of its
    transactions: the transaction is begun again from there, and the login succeeds."""
    gateway = native_gateway(native_config(enable_audit_log=False))
    await gateway.initialize()
    engine = gateway.user_store.engine  # type: ignore[union-attr]
    ended = []

    def before_statement(connection: Any, cursor: Any, statement: str, *_: Any) -> None:
        in_transaction = not connection.connection.dbapi_connection.autocommit
        if in_transaction and read in statement and not ended:
            ended.append(connection.connection.driver_connection.get_server_pid())
            _terminate(native_database, ended[-1])

    event.listen(engine.sync_engine, "before_cursor_execute", before_statement)
    try:
        assert await _login(gateway, seeded) is True
    finally:
        event.remove(engine.sync_engine, "before_cursor_execute", before_statement)
        await gateway.close()
    assert len(ended) == 1


async def _key_checked(store: NativeProvider, seeded: Seeded) -> Any:
    identity = await store.validate_api_key(seeded.api_key)
    return None if identity is None else identity.api_key_id


async def _identity_signed_in(store: NativeProvider, seeded: Seeded) -> Any:
    identity = ExternalIdentity(provider_type="oidc", provider_id="idp", external_id=seeded.user_id)
    if not await store.get_user_by_external_identity(identity, seeded.organization_id):
        assert await store.link_external_identity(seeded.user_id, identity, seeded.organization_id)
    user = await store.get_user_by_external_identity(identity, seeded.organization_id)
    return None if user is None else user.id


async def _replaced_key_refused(store: NativeProvider, seeded: Seeded) -> Any:
    # A wrong key with the preview of a key whose rotation's grace period is over.
    record, _ = await store.create_api_key(
        "replaced", ApiKeyTier.ORGANIZATION, organization_id=seeded.organization_id
    )
    _, key = await store.rotate_api_key(record.id, grace_period_seconds=3600)
    await sql(
        store,
        "UPDATE kavex.api_keys SET previous_key_expires_at = timezone('UTC', now())"
        " - interval '1 day' WHERE id = :id",
        id=record.id,
    )
    return await store.validate_api_key(key[:-1] + ("B" if key.endswith("A") else "A"))


@dataclass(frozen=True)
class SideWrite:
    """A read's write on the side, the same however often it is sent: the read, the start of
    the write's statement, what makes the next read write it again, and a count of the rows
    that show it written."""

    read: Callable[[NativeProvider, Seeded], Awaitable[Any]]
    statement: str
    again: str | None
    written: str


_RECENT = "timezone('UTC', now()) - interval '1 hour'"
_STALE = "last_used_at = timezone('UTC', now()) - interval '1 day'"

SIDE_WRITES = {
    "an API key's check, stamping the key": SideWrite(
        _key_checked,
        "UPDATE kavex.api_keys SET last_used_at",
        f"UPDATE kavex.api_keys SET {_STALE}",
        f"SELECT count(*) FROM kavex.api_keys WHERE last_used_at > {_RECENT}",
    ),
    "a sign-in by an external identity, stamping it": SideWrite(
        _identity_signed_in,
        "UPDATE kavex.external_identities SET last_used_at",
        f"UPDATE kavex.external_identities SET {_STALE}",
        f"SELECT count(*) FROM kavex.external_identities WHERE last_used_at > {_RECENT}",
    ),
    "a replaced key's refusal, clearing the grace period": SideWrite(
        _replaced_key_refused,
        "UPDATE kavex.api_keys SET previous_key_hash",
        None,
        "SELECT count(*) FROM kavex.api_keys WHERE name = 'replaced' AND previous_key_hash IS NULL",
    ),
}


@pytest.mark.parametrize("moment", ["the write", "its COMMIT"])
@pytest.mark.parametrize("road", SIDE_WRITES)
async def test_a_read_whose_write_on_the_side_meets_an_ended_connection_is_answered(
    native_config: Callable[..., Any],
    native_database: TestDatabase,
    seeded: Seeded,
    road: str,
    moment: str,
) -> None:
    """The server ends the connection just before a read's write on the side (a stamp of a
    last use, the clearing of a grace period found over), or before that write's COMMIT: the
    write, the same however often it is sent, is written again on a fresh connection, and
    the read is answered as it would have been."""
    side = SIDE_WRITES[road]
    store = NativeProvider(native_config(enable_audit_log=False))
    await store.initialize()
    engine = store.engine
    writing: list[int] = []
    ended: list[int] = []

    def end(connection: Any) -> None:
        ended.append(connection.connection.driver_connection.get_server_pid())
        _terminate(native_database, ended[-1])

    def before_statement(connection: Any, cursor: Any, statement: str, *_: Any) -> None:
        if statement.startswith(side.statement) and not ended:
            writing.append(1)
            if moment == "the write":
                end(connection)

    def before_commit(connection: Any) -> None:
        if moment == "its COMMIT" and writing and not ended:
            end(connection)

    try:
        expected = await side.read(store, seeded)
        _admin(native_database, "DELETE FROM kavex.api_keys WHERE name = 'replaced'")
        if side.again is not None:
            _admin(native_database, side.again)
        event.listen(engine.sync_engine, "before_cursor_execute", before_statement)
        event.listen(engine.sync_engine, "commit", before_commit)
        try:
            assert await side.read(store, seeded) == expected
        finally:
            event.remove(engine.sync_engine, "before_cursor_execute", before_statement)
            event.remove(engine.sync_engine, "commit", before_commit)
    finally:
        await store.close()
    assert len(ended) == 1
    assert _admin(native_database, side.written) >= 1


# A pool of two and three more on demand, under session checks four at a time: the hot reads
# keep two connections between bursts and the pool holds the other two, so that none is ever
# closed for want of room.
POOL = {"use_null_pool": False, "pool_size": 2, "max_overflow": 3}
DATABASE = "postgres"  # the seeded store's, on the test's own server
BURST = 4
ENDED_IN_TURN = 10


async def _session_checks(store: NativeProvider, seeded: Seeded, count: int) -> list[str | None]:
    """The users of ``count`` checks of the seeded session at once."""
    users = await asyncio.gather(
        *[
            store.validate_session(seeded.session_token, seeded.organization_id)
            for _ in range(count)
        ]
    )
    return [None if user is None else user.id for user in users]


async def test_an_ended_connection_is_replaced_by_one_connection(
    haltable_pg_server: Server,
) -> None:
    """The server ends the store's connections one at a time, each at random among them (one
    the hot reads keep, one idle in the pool), between bursts of session checks: the store
    opens one connection for each one ended, counted by the server. The idle ones the end put
    in doubt are tested where they are, none closed to be opened again."""
    config = native_outage.native_config(haltable_pg_server).model_copy(update=POOL)
    seeded = await seed(config)
    store = NativeProvider(config)

    try:
        assert await _session_checks(store, seeded, BURST) == [seeded.user_id] * BURST
        with connections_opened(haltable_pg_server, DATABASE) as opened:
            ended = 0
            for _ in range(ENDED_IN_TURN):
                ended += end_one(haltable_pg_server, DATABASE)
                for _ in range(3):
                    assert await _session_checks(store, seeded, BURST) == [seeded.user_id] * BURST
            renewed = opened()
    finally:
        await store.close()
    assert (ended, renewed) == (ENDED_IN_TURN, ENDED_IN_TURN)


def _the_last_used() -> str:
    # The store's connection that sent the latest statement: the one the hot reads take first.
    return (
        "query_start = (SELECT max(query_start) FROM pg_stat_activity"
        f" WHERE datname = '{DATABASE}' AND backend_type = 'client backend')"
    )


async def test_a_kept_connection_whose_test_the_request_deadline_cuts_short_costs_nothing(
    haltable_pg_server: Server,
) -> None:
    """The hot reads keep two connections; the server ends the one they take first, and the
    next session check, its request out of time, finds it ended and its peer in doubt: an
    outage, and the peer is neither tested nor spoilt. The checks that follow open one
    connection, for the one ended."""
    config = native_outage.native_config(haltable_pg_server).model_copy(
        update={"use_null_pool": False, "pool_size": 2, "max_overflow": 0, "statement_timeout": 5}
    )
    seeded = await seed(config)
    store = NativeProvider(config)

    try:
        assert await _session_checks(store, seeded, 2) == [seeded.user_id] * 2
        assert await _session_checks(store, seeded, 1) == [seeded.user_id]
        with connections_opened(haltable_pg_server, DATABASE) as opened:
            ended = end_one(haltable_pg_server, DATABASE, _the_last_used())
            for _ in range(1000):  # until the server has let it go, its farewell sent
                if connections_open(haltable_pg_server, DATABASE) < 2:
                    break
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.1)  # its farewell read by the loop: found ended, not in doubt
            spent = RequestDeadline()
            spent.remaining(0.0, 0.0)  # the request's time is up
            with spent.in_force(), pytest.raises(ProviderUnavailableError):
                await _session_checks(store, seeded, 1)
            for _ in range(3):
                assert await _session_checks(store, seeded, 2) == [seeded.user_id] * 2
            renewed = opened()
    finally:
        await store.close()
    assert (ended, renewed) == (1, 1)
