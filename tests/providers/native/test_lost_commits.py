"""A create or a rotation whose COMMIT got no answer, answered as it happened: behind a
loopback proxy that passes the COMMIT on and cuts the connection before its answer comes
back, the caller gets the stored record (and a key that works); behind one that cuts the
connection as the COMMIT is sent, it gets the outage, and nothing was stored or changed."""

from __future__ import annotations

import asyncio
import random
import threading
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import asyncpg
import pytest

from kavex.core.exceptions import InvalidCredentialsError, ProviderUnavailableError
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.audit import AuditEvent, AuditEventType
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.sso import SSOPartnerCreate
from kavex.core.types.user import User
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support import pgbouncer, postgres
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_store import add_organization, sql
from tests.support.pg_admin import admin
from tests.support.pg_connections import end_one


@dataclass
class Store:
    provider: NativeProvider
    proxy: HoldingProxy
    organization_id: str
    user_id: str
    email: str


@pytest.fixture
def statement_timeout() -> float | None:
    return None


@pytest.fixture
def pooler() -> str | None:
    """The mode of a PgBouncer between the proxy and the server; None for none."""
    return None


@pytest.fixture
async def store(
    request: pytest.FixtureRequest,
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    statement_timeout: float | None,
    pooler: str | None,
) -> AsyncIterator[Store]:
    server = pg_server
    if pooler is not None:
        server = request.getfixturevalue("pgbouncer_in")(pooler).server
    with holding_proxy(server.host, server.port) as proxy:
        provider: NativeProvider = native_provider_of(
            NativeProvider,
            settings={
                "database_url": proxy.in_front_of(
                    server.async_url(native_database.name), server.port
                ),
                "enable_audit_log": False,
                "statement_timeout": statement_timeout,
                **({} if pooler is None else {"pooler": pooler}),
            },
        )
        await provider.initialize()
        org = await add_organization(provider)
        email = f"{uuid.uuid4().hex[:8]}@example.com"
        user = await provider.create_user(UserCreateInput(email=email), org)
        yield Store(provider, proxy, org, user.id, email)
        await provider.close()


@dataclass(frozen=True)
class Outcome:
    """Whether the caller was told the write took, whether the store holds it, and whether
    what the caller was handed (a key, an agent) works."""

    told: bool
    stored: bool
    works: bool


Lose = Callable[[], None]
# Run once the caller was answered, before what the store holds is looked at.
Settle = Callable[[], Awaitable[None]]


async def _settled() -> None:
    pass


T = TypeVar("T")


async def _written(lose: Lose, settle: Settle, write: Callable[[], Awaitable[T]]) -> T | None:
    """What ``write`` answered, None for the outage: its COMMIT's loss armed before it, and
    settled once it was answered."""
    lose()
    try:
        answer: T | None = await write()
    except ProviderUnavailableError:
        answer = None
    await settle()
    return answer


async def _create_key(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    name = f"key-{uuid.uuid4().hex[:8]}"
    created = await _written(
        lose,
        settle,
        lambda: store.provider.create_api_key(
            name, ApiKeyTier.ORGANIZATION, organization_id=store.organization_id
        ),
    )
    key = None if created is None else created[1]
    rows = await sql(store.provider, "SELECT id FROM api_keys WHERE name = :n", n=name)
    works = key is not None and await store.provider.validate_api_key(key) is not None
    return Outcome(key is not None, len(rows) == 1, works)


async def _bootstrap_key(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    # The first platform key of a store without one.
    await sql(store.provider, "DELETE FROM api_keys WHERE tier = 'platform'")
    created = await _written(lose, settle, lambda: store.provider.create_bootstrap_key("bootstrap"))
    key = None if created is None else created[1]
    rows = await sql(store.provider, "SELECT id FROM api_keys WHERE tier = 'platform'")
    works = key is not None and await store.provider.validate_api_key(key) is not None
    return Outcome(key is not None, len(rows) == 1, works)


async def _rotate_key(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    record, old = await store.provider.create_api_key(
        "rotated", ApiKeyTier.ORGANIZATION, organization_id=store.organization_id
    )
    rotation = await _written(lose, settle, lambda: store.provider.rotate_api_key(record.id))
    key = None if rotation is None else rotation[1]
    # Rotated without a grace period: the old value no longer works.
    rotated = await store.provider.validate_api_key(old) is None
    works = key is not None and await store.provider.validate_api_key(key) is not None
    return Outcome(key is not None, rotated, works)


async def _register_agent(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    name = f"agent-{uuid.uuid4().hex[:8]}"
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id=store.user_id,
        operator_org_id=store.organization_id,
        allowed_scopes=["reports:read"],
    )
    registered = await _written(lose, settle, lambda: store.provider.register_agent(registration))
    agent_id = registered.value.id if registered is not None and registered.is_ok else None
    rows = await sql(store.provider, "SELECT id FROM agents WHERE name = :n", n=name)
    works = agent_id is not None and await store.provider.get_agent(agent_id) is not None
    return Outcome(agent_id is not None, len(rows) == 1, works)


OLD_PASSWORD, NEW_PASSWORD = "Correct1horse", "Battery2staple"


async def _logs_in(store: Store, password: str) -> bool:
    try:
        await store.provider.authenticate(
            PasswordCredentials(email=store.email, password=password), store.organization_id
        )
    except InvalidCredentialsError:
        return False
    return True


async def _set_password(store: Store, lose: Lose, settle: Settle, *, own: bool) -> Outcome:
    await store.provider.admin_reset_password(store.user_id, OLD_PASSWORD)

    async def set_new() -> bool:
        if own:
            await store.provider.change_password(store.user_id, NEW_PASSWORD, OLD_PASSWORD)
        else:
            await store.provider.admin_reset_password(store.user_id, NEW_PASSWORD)
        return True

    told = await _written(lose, settle, set_new) is not None
    changed = await _logs_in(store, NEW_PASSWORD)
    # What the caller was handed: the new password in place of the old.
    return Outcome(told, changed, told and changed and not await _logs_in(store, OLD_PASSWORD))


async def _change_password(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    return await _set_password(store, lose, settle, own=True)


async def _reset_password(store: Store, lose: Lose, settle: Settle = _settled) -> Outcome:
    return await _set_password(store, lose, settle, own=False)


OPERATIONS = {
    "create_api_key": _create_key,
    "create_bootstrap_key": _bootstrap_key,
    "rotate_api_key": _rotate_key,
    "register_agent": _register_agent,
    "change_password": _change_password,
    "admin_reset_password": _reset_password,
}


# The COMMIT's answer lost (the write took) or the COMMIT itself (it did not).
LOSSES = pytest.mark.parametrize(
    ("lost", "took"),
    [("the COMMIT's answer", True), ("the COMMIT", False)],
    ids=["answer", "commit"],
)


@LOSSES
@pytest.mark.parametrize("operation", OPERATIONS)
async def test_a_write_whose_commit_got_no_answer_is_answered_as_it_happened(
    store: Store, operation: str, lost: str, took: bool
) -> None:
    lose = store.proxy.cut_next_commit_answer if took else store.proxy.cut_next_commit
    outcome = await OPERATIONS[operation](store, lose)
    assert store.proxy.cut == 1  # the COMMIT's connection, and no other
    assert outcome == Outcome(told=took, stored=took, works=took)


async def _in_transaction(store: Store) -> list[Any]:
    """The server connections to the store's database in a transaction, this one's aside."""
    return await sql(
        store.provider,
        "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
        " AND xact_start IS NOT NULL AND pid <> pg_backend_pid()",
    )


# The client's limit on the held COMMIT is a second above the server's.
@pytest.mark.parametrize("statement_timeout", [3.0])
@pytest.mark.parametrize("pooler", [None, "transaction"], ids=["direct", "pgbouncer"])
@pytest.mark.parametrize("operation", OPERATIONS)
async def test_a_commit_that_arrives_after_the_client_gave_up_is_told_as_it_happened(
    store: Store, operation: str
) -> None:
    """The network holds the COMMIT past the client's limit and passes it on once the
    caller was answered: what the caller was told is what the store holds afterwards."""

    async def release() -> None:
        store.proxy.release_commit()
        assert await asyncio.to_thread(store.proxy.commit_released.wait, 60)
        # The server has carried out the COMMIT, or the transaction was ended before it.
        for _ in range(600):
            try:
                if not await _in_transaction(store):
                    return
            except ProviderUnavailableError:
                pass  # the circuit the lost COMMIT opened, until its trial
            await asyncio.sleep(0.1)
        pytest.fail("the held transaction never ended")

    outcome = await OPERATIONS[operation](store, store.proxy.hold_next_commit, release)
    assert outcome.told == outcome.stored == outcome.works


# Under terminations at any moment: the store's server connections ended one every 5 to 50 ms,
# whatever they do (idle, mid-transaction, under a statement or its COMMIT), one just opened
# spared for a moment so that a resend on a fresh connection can be served.
SPARED_FOR = "300 milliseconds"
WRITES_EACH = 15  # of each kind
WRITERS = 4  # side by side


@dataclass
class Storm:
    provider: NativeProvider
    organization_id: str
    keys: list[tuple[str, str]]  # to rotate: id and current hash
    users: dict[str, list[User]]  # of each kind of write that needs a user of its own


Probe = Callable[[], Awaitable[bool]]


async def _hash_of(provider: NativeProvider, user_id: str) -> Any:
    rows = await sql(
        provider, "SELECT hashed_secret FROM local_credentials WHERE user_id = :u", u=user_id
    )
    return rows[0][0] if rows else None


async def _storm_create_key(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    name = f"storm-key-{n}-{uuid.uuid4().hex[:6]}"
    write = storm.provider.create_api_key(
        name, ApiKeyTier.ORGANIZATION, organization_id=storm.organization_id
    )

    async def stored() -> bool:
        return bool(await sql(storm.provider, "SELECT 1 FROM api_keys WHERE name = :n", n=name))

    return write, stored


async def _storm_rotate_key(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    key_id, old_hash = storm.keys[n]

    async def stored() -> bool:
        rows = await sql(storm.provider, "SELECT key_hash FROM api_keys WHERE id = :i", i=key_id)
        return bool(rows[0][0] != old_hash)

    return storm.provider.rotate_api_key(key_id), stored


async def _storm_register_agent(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    name = f"storm-agent-{n}-{uuid.uuid4().hex[:6]}"
    registration = AgentRegistration(
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id=storm.users["register_agent"][0].id,
        operator_org_id=storm.organization_id,
    )

    async def stored() -> bool:
        return bool(await sql(storm.provider, "SELECT 1 FROM agents WHERE name = :n", n=name))

    return storm.provider.register_agent(registration), stored


async def _storm_password(storm: Storm, n: int, *, own: bool) -> tuple[Awaitable[Any], Probe]:
    user_id = storm.users["change_password" if own else "admin_reset_password"][n].id
    before = await _hash_of(storm.provider, user_id)
    if own:
        write = storm.provider.change_password(user_id, NEW_PASSWORD, OLD_PASSWORD)
    else:
        write = storm.provider.admin_reset_password(user_id, NEW_PASSWORD)

    async def stored() -> bool:
        return bool(await _hash_of(storm.provider, user_id) != before)

    return write, stored


async def _storm_change_password(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    return await _storm_password(storm, n, own=True)


async def _storm_reset_password(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    return await _storm_password(storm, n, own=False)


async def _storm_session(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    user = storm.users["create_session"][n]

    async def stored() -> bool:
        return bool(
            await sql(storm.provider, "SELECT 1 FROM sessions WHERE user_id = :u", u=user.id)
        )

    return storm.provider.create_session(user, storm.organization_id), stored


async def _storm_audit(storm: Storm, n: int) -> tuple[Awaitable[Any], Probe]:
    marker = f"storm-audit-{n}-{uuid.uuid4().hex[:6]}"
    events = [
        AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS, resource_id=marker, message=str(i))
        for i in range(3)
    ]

    async def stored() -> bool:
        rows = await sql(
            storm.provider, "SELECT count(*) FROM audit_events WHERE resource_id = :m", m=marker
        )
        return bool(rows[0][0])

    return storm.provider._write_audit_events(events), stored


STORM_WRITES: dict[str, Callable[[Storm, int], Awaitable[tuple[Awaitable[Any], Probe]]]] = {
    "create_api_key": _storm_create_key,
    "rotate_api_key": _storm_rotate_key,
    "register_agent": _storm_register_agent,
    "change_password": _storm_change_password,
    "admin_reset_password": _storm_reset_password,
    "create_session": _storm_session,
    "audit_batch": _storm_audit,
}


async def _told(write: Awaitable[Any]) -> bool:
    """Whether the write was told as taken; False for the outage, whichever form it takes."""
    try:
        answer = await write
    except ProviderUnavailableError:
        return False
    if isinstance(answer, Result) and not answer.is_ok:
        assert answer.error is not None
        assert answer.error.code == ErrorCode.PROVIDER_UNAVAILABLE, answer.error
        return False
    return True


async def _storm(native_provider_of: Callable[..., Any]) -> Storm:
    provider: NativeProvider = native_provider_of(
        NativeProvider, settings={"enable_audit_log": False}
    )
    await provider.initialize()
    org = await add_organization(provider)
    keys = []
    for n in range(WRITES_EACH):
        record, _ = await provider.create_api_key(
            f"storm-rotated-{n}", ApiKeyTier.ORGANIZATION, organization_id=org
        )
        rows = await sql(provider, "SELECT key_hash FROM api_keys WHERE id = :i", i=record.id)
        keys.append((record.id, rows[0][0]))
    users: dict[str, list[User]] = {}
    for kind in ("register_agent", "change_password", "admin_reset_password", "create_session"):
        users[kind] = []
        for _ in range(WRITES_EACH):
            email = f"{uuid.uuid4().hex[:10]}@example.com"
            user = await provider.create_user(UserCreateInput(email=email), org)
            if kind == "change_password":
                await provider.admin_reset_password(user.id, OLD_PASSWORD)
            users[kind].append(user)
    return Storm(provider, org, keys, users)


async def test_no_write_told_failed_under_terminations_at_any_moment_took(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
) -> None:
    """Writes of every kind side by side while the server ends the store's connections at any
    moment: each write told failed left nothing stored, and each told taken is stored."""
    storm = await _storm(native_provider_of)
    stop = threading.Event()
    pause = random.Random(95)

    def terminate() -> int:
        ended = 0
        while not stop.wait(pause.uniform(0.005, 0.05)):
            ended += end_one(
                pg_server,
                native_database.name,
                f"backend_start < now() - interval '{SPARED_FOR}'",
            )
        return ended

    pending = [(kind, n) for n in range(WRITES_EACH) for kind in STORM_WRITES]
    outcomes: list[tuple[str, bool, Probe]] = []

    async def writer() -> None:
        while pending:
            kind, n = pending.pop()
            try:
                write, probe = await STORM_WRITES[kind](storm, n)
            except ProviderUnavailableError:
                continue  # the write's own set-up met the terminations: no write to tell
            outcomes.append((kind, await _told(write), probe))

    terminator = asyncio.get_running_loop().run_in_executor(None, terminate)
    try:
        await asyncio.gather(*(writer() for _ in range(WRITERS)))
    finally:
        stop.set()
        ended = await terminator
    told_wrong = [(kind, told) for kind, told, probe in outcomes if told != await probe()]
    assert ended > 0
    assert told_wrong == []
    assert {kind for kind, told, _ in outcomes if told} == set(STORM_WRITES)


async def _row(store: Store, query: str, **params: Any) -> bool:
    return bool(await sql(store.provider, query, **params))


async def _set_user_password(store: Store) -> tuple[Awaitable[Any], Probe]:
    write = store.provider.set_user_password(store.user_id, NEW_PASSWORD, store.organization_id)
    return write, lambda: _logs_in(store, NEW_PASSWORD)


async def _revoke_api_key(store: Store) -> tuple[Awaitable[Any], Probe]:
    record, _ = await store.provider.create_api_key(
        "revoked", ApiKeyTier.ORGANIZATION, organization_id=store.organization_id
    )
    query = "SELECT 1 FROM api_keys WHERE id = :i AND NOT is_active"
    return store.provider.revoke_api_key(record.id), lambda: _row(store, query, i=record.id)


async def _revoke_session(store: Store) -> tuple[Awaitable[Any], Probe]:
    user = await store.provider.get_user_by_id(store.user_id, store.organization_id)
    assert user is not None
    token = await store.provider.create_session(user, store.organization_id)
    write = store.provider.revoke_session(token.access_token, store.organization_id)
    query = "SELECT 1 FROM sessions WHERE user_id = :u AND is_revoked"
    return write, lambda: _row(store, query, u=store.user_id)


async def _revoke_all_sessions(store: Store) -> tuple[Awaitable[Any], Probe]:
    user = await store.provider.get_user_by_id(store.user_id, store.organization_id)
    assert user is not None
    await store.provider.create_session(user, store.organization_id)
    write = store.provider.revoke_all_sessions(store.user_id, store.organization_id)
    query = "SELECT 1 FROM sessions WHERE user_id = :u AND is_revoked"
    return write, lambda: _row(store, query, u=store.user_id)


async def _leave_organization(store: Store) -> tuple[Awaitable[Any], Probe]:
    other = await add_organization(store.provider)
    await store.provider.add_user_to_organization(store.user_id, other, "member")
    write = store.provider.remove_user_from_organization(store.user_id, other)
    query = "SELECT 1 FROM user_organizations WHERE user_id = :u AND organization_id = :o"

    async def stored() -> bool:
        return not await _row(store, query, u=store.user_id, o=other)

    return write, stored


async def _revoke_agent(store: Store) -> tuple[Awaitable[Any], Probe]:
    registration = AgentRegistration(
        name=f"agent-{uuid.uuid4().hex[:8]}",
        agent_type=AgentType.WORKER,
        owner_user_id=store.user_id,
        operator_org_id=store.organization_id,
    )
    registered = await store.provider.register_agent(registration)
    agent_id = registered.value.id
    query = "SELECT 1 FROM agents WHERE id = :i AND status = 'revoked'"
    write = store.provider.revoke_agent(agent_id, store.organization_id)
    return write, lambda: _row(store, query, i=agent_id)


async def _rotate_partner_secret(store: Store) -> tuple[Awaitable[Any], Probe]:
    registered = await store.provider.register_partner(
        SSOPartnerCreate(partner_name=uuid.uuid4().hex, org_id=store.organization_id)
    )
    partner_id = registered.value.partner.id
    query = "SELECT consumer_secret_hash FROM sso_partners WHERE id = :i"
    before = await sql(store.provider, query, i=partner_id)

    async def stored() -> bool:
        return await sql(store.provider, query, i=partner_id) != before

    return store.provider.rotate_consumer_secret(partner_id), stored


OTHER_WRITES: dict[str, Callable[[Store], Awaitable[tuple[Awaitable[Any], Probe]]]] = {
    "set_user_password": _set_user_password,
    "revoke_api_key": _revoke_api_key,
    "revoke_session": _revoke_session,
    "revoke_all_sessions": _revoke_all_sessions,
    "remove_user_from_organization": _leave_organization,
    "revoke_agent": _revoke_agent,
    "rotate_consumer_secret": _rotate_partner_secret,
}


@LOSSES
@pytest.mark.parametrize("operation", OTHER_WRITES)
async def test_a_change_whose_commit_got_no_answer_is_answered_as_it_happened(
    store: Store, operation: str, lost: str, took: bool
) -> None:
    """Passwords set, secrets rotated, revocations and memberships ended, as the creations
    above."""
    write, stored = await OTHER_WRITES[operation](store)
    (store.proxy.cut_next_commit_answer if took else store.proxy.cut_next_commit)()
    told = await _told(write)
    assert store.proxy.cut == 1
    assert (told, await stored()) == (took, took)


OTHER_CLIENTS = 3
TRIES = 6  # COMMITs held, one operation after another


async def _other_client(server: postgres.Server, database: str, stop: asyncio.Event) -> list[str]:
    """Short transactions through the pooler until ``stop``: the errors they met."""
    errors: list[str] = []
    connection = await asyncpg.connect(server.dsn(database), statement_cache_size=0)
    try:
        while not stop.is_set():
            try:
                async with connection.transaction():
                    await connection.execute("SELECT pg_sleep(0.005)")
                    await connection.execute("SELECT 1")
            except (asyncpg.PostgresError, asyncpg.InterfaceError, OSError) as error:
                errors.append(repr(error))
                connection.terminate()
                connection = await asyncpg.connect(server.dsn(database), statement_cache_size=0)
    finally:
        connection.terminate()
    return errors


def _sessions_killed(server: postgres.Server, database: str) -> int:
    """How many server processes of ``database`` were ended by another's request so far."""
    return admin(
        server.dsn(database),
        "SELECT sessions_killed FROM pg_stat_database WHERE datname = current_database()",
    )


async def test_a_lost_commit_behind_a_transaction_pooler_ends_no_server_process(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
) -> None:
    """Behind PgBouncer in transaction mode, two server connections shared with other
    clients: COMMITs held past the client's limit, passed on once the caller was answered or
    just as the store asks what became of them. Every write is told as it happened, no
    server process is ended from outside (a pooler may have handed it to another client),
    and no other client's transaction meets an error."""
    with (
        pgbouncer.running(pg_server, "transaction", default_pool_size=2) as bouncer,
        holding_proxy(bouncer.server.host, bouncer.server.port) as proxy,
    ):
        provider: NativeProvider = native_provider_of(
            NativeProvider,
            settings={
                "database_url": proxy.in_front_of(
                    bouncer.server.async_url(native_database.name), bouncer.server.port
                ),
                "enable_audit_log": False,
                "statement_timeout": 1.0,
                "pooler": "transaction",
            },
        )
        await provider.initialize()
        org = await add_organization(provider)
        email = f"{uuid.uuid4().hex[:8]}@example.com"
        user = await provider.create_user(UserCreateInput(email=email), org)
        store = Store(provider, proxy, org, user.id, email)

        def lose_as_asked() -> None:
            proxy.hold_next_commit()
            proxy.release_commit_when_another_sends()

        async def release() -> None:
            proxy.release_commit()
            assert await asyncio.to_thread(proxy.commit_released.wait, 60)

        losses: list[tuple[Lose, Settle]] = [
            (proxy.hold_next_commit, release),
            (lose_as_asked, _settled),
        ]
        killed = _sessions_killed(pg_server, native_database.name)
        stop = asyncio.Event()
        others = [
            asyncio.create_task(_other_client(bouncer.server, native_database.name, stop))
            for _ in range(OTHER_CLIENTS)
        ]
        try:
            operations = list(OPERATIONS.values())
            outcomes = [
                await operations[n % len(operations)](store, *losses[n % len(losses)])
                for n in range(TRIES)
            ]
        finally:
            stop.set()
            errors = [error for other in await asyncio.gather(*others) for error in other]
    assert [o for o in outcomes if not o.told == o.stored == o.works] == []
    assert errors == []
    assert _sessions_killed(pg_server, native_database.name) == killed


async def test_a_lost_commit_asked_of_a_server_that_never_gave_its_id_is_no_telling(
    store: Store,
) -> None:
    """The settle's fresh connection may reach a server that never gave out the id (a replica
    promoted while behind, another host behind a pooler): that server cannot tell, which is
    the outage, never the caller's error nor another transaction's outcome."""
    from sqlalchemy import text

    from kavex.providers.native.lost_commits import _took

    async with store.provider.engine.connect() as connection:
        now = int((await connection.execute(text("SELECT pg_current_xact_id()::text"))).scalar())
    for ahead in (now + 1000, now + 2**32):  # ids this server has not given out yet
        assert await _took(store.provider.engine, str(ahead), 0.2) is False
