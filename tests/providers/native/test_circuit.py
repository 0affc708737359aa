"""The native store's circuit: while its database does not answer, later uses are answered
unavailable at once rather than each waiting out its bound; it refuses nothing while the
database answers.

The transitions on a clock the test moves; then the store behind a loopback proxy that holds
every byte (a partition), resets connections or lets one connection attempt hang, with the
circuit's clock patched so that no test waits out its interval: the first check in a
partition waits out its bound and the later ones answer at once; a trial that meets a
connection ended during the partition, a trial whose caller left and one hung connection
attempt while the database answered cost no later use anything.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from kavex.providers.native import circuit as circuit_module
from kavex.providers.native.circuit import (
    NO_TRIAL,
    OPEN_FOR,
    Circuit,
    CircuitOpen,
    continuing,
)
from tests.conftest import TestDatabase
from tests.support import pgbouncer, postgres
from tests.support.fake_clock import Clock, install_clock
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_store import add_organization
from tests.support.pg_locks import table_locked

PASSWORD = "Correct1horse"
CHECKS = 8
# Named by the outage of a check the store did not wait for.
NOT_WAITED = "none is made again for a few seconds"


# The circuit's transitions, on a clock the test moves: each case a run of steps, each step
# (the clock's time, what happens, what the circuit answers a use then). A use is answered
# "go" (no trial), "trial" (it tries the database) or "refused N" (N whole seconds until the
# next trial).
TRIAL_WINDOW = 4.0
OPENED = [(0.0, "answered"), (10.0, "timed out after 2")]
TRIED = [*OPENED, (15.0, "use", "trial")]
CIRCUIT_CASES = {
    "closed": [(0.0, "use", "go"), (0.0, "answered"), (1.0, "use", "go")],
    "opened by a wait in vain": [*OPENED, (10.0, "use", "refused 5"), (14.5, "use", "refused 1")],
    "one trial once open long enough": [
        *TRIED,
        (15.0, "use", "refused 4"),
        (16.0, "use", "refused 3"),
    ],
    "closed by the trial's answer": [*TRIED, (15.5, "answered"), (15.5, "use", "go")],
    "opened again by a trial in vain": [
        *TRIED,
        (17.0, "timed out after 2"),
        (17.0, "use", "refused 5"),
        (22.0, "use", "trial"),
    ],
    "a cancelled trial lets the next use try": [
        *TRIED,
        (15.2, "let go"),
        (15.2, "use", "trial"),
        (15.2, "use", "refused 4"),
    ],
    "a trial on an ended connection is sent once more": [
        *TRIED,
        (15.1, "use continuing", "go"),
        (15.1, "answered"),
        (15.1, "use", "go"),
    ],
    "a trial never heard of again makes way after its window": [
        *TRIED,
        (18.9, "use", "refused 1"),
        (15.0 + TRIAL_WINDOW, "use", "trial"),
    ],
    "a trial let go late keeps the later trial": [
        *TRIED,
        (15.2, "let go"),
        (15.3, "use", "trial"),
        (15.4, "let go the first trial"),
        (15.4, "use", "refused 4"),
    ],
    "one wait in vain while others were answered opens nothing": [
        (0.0, "answered"),
        (9.0, "answered"),
        (10.0, "timed out after 2"),
        (10.0, "use", "go"),
    ],
    "a wait in vain after the last answer opens it": [
        (0.0, "answered"),
        (10.0, "timed out after 2"),
        (10.0, "use", "refused 5"),
    ],
}


def _admitted(circuit: Circuit) -> tuple[str, int]:
    try:
        trial = circuit.admit()
    except CircuitOpen as refused:
        return f"refused {refused.retry_after:g}", NO_TRIAL
    return ("go" if trial == NO_TRIAL else "trial"), trial


@pytest.mark.parametrize("steps", CIRCUIT_CASES.values(), ids=CIRCUIT_CASES)
def test_the_circuit_refuses_only_while_the_database_does_not_answer(
    monkeypatch: pytest.MonkeyPatch, steps: list[tuple[Any, ...]]
) -> None:
    clock = install_clock(monkeypatch, circuit_module)
    circuit = Circuit(TRIAL_WINDOW)
    trials: list[int] = []
    answers = []
    for at, happening, *_ in steps:
        clock.now = 1000.0 + at
        if happening == "answered":
            circuit.answered()
        elif happening.startswith("timed out after "):
            circuit.timed_out(float(happening.removeprefix("timed out after ")))
        elif happening == "let go":
            circuit.let_go(trials[-1])
        elif happening == "let go the first trial":
            circuit.let_go(trials[0])
        else:
            if happening == "use continuing":
                with continuing():
                    answer, trial = _admitted(circuit)
            else:
                answer, trial = _admitted(circuit)
            if trial != NO_TRIAL:
                trials.append(trial)
            answers.append((at, answer))
    assert answers == [(at, expected[0]) for at, _, *expected in steps if expected]


@dataclass
class Store:
    """A native store reached through a holding proxy, a gateway over it, one user's session
    and the circuit's clock."""

    proxy: HoldingProxy
    gateway: IAMGateway
    provider: NativeProvider
    organization_id: str
    token: str
    clock: Clock

    async def check(self) -> Any:
        return await self.gateway.validate_session(self.token, self.organization_id)

    async def log_in(self) -> Any:
        return await self.gateway.authenticate(
            PasswordCredentials(email="held@example.com", password=PASSWORD),
            self.organization_id,
        )

    def long_after_the_last_answer(self) -> None:
        # The circuit's clock: what was answered so far lies well before any wait that runs
        # out from now on.
        self.clock.now += 60.0


def _unavailable(result: Any, *, waited: bool) -> bool:
    return (
        result.is_err
        and result.error.code is ErrorCode.PROVIDER_UNAVAILABLE
        and (NOT_WAITED not in result.error.message) is waited
    )


async def _logged_in(
    native_provider_of: Callable[..., Any], proxy: HoldingProxy, clock: Clock, **settings: Any
) -> Store:
    """A store of short limits with ``settings``, a gateway over it and a user logged in."""
    provider = native_provider_of(
        NativeProvider,
        settings={
            "statement_timeout": 1.0,
            "connect_timeout": 1.0,
            "pool_timeout": 1.0,
            "enable_audit_log": False,
            **settings,
        },
    )
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    org = await add_organization(provider)
    await provider.create_user_with_password(
        UserCreateInput(email="held@example.com", username="held"), PASSWORD, org
    )
    login = await gateway.authenticate(
        PasswordCredentials(email="held@example.com", password=PASSWORD), org
    )
    assert login.is_ok and login.token is not None
    return Store(proxy, gateway, provider, org, login.token.access_token, clock)


@pytest.fixture
async def store(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    monkeypatch: pytest.MonkeyPatch,
    request: pytest.FixtureRequest,
) -> AsyncIterator[Store]:
    settings = getattr(request, "param", {})
    clock = install_clock(monkeypatch, circuit_module)
    with holding_proxy(pg_server.host, pg_server.port) as proxy:
        url = proxy.in_front_of(native_database.async_url, pg_server.port)
        ready = await _logged_in(native_provider_of, proxy, clock, database_url=url, **settings)
        # Several connections kept by the session checks, idle now.
        assert all(r.is_ok for r in await asyncio.gather(*(ready.check() for _ in range(3))))
        yield ready
        await ready.gateway.close()


async def test_later_checks_of_a_partitioned_store_answer_at_once_until_it_heals(
    store: Store,
) -> None:
    store.long_after_the_last_answer()
    store.proxy.hold()
    first = await store.check()
    assert _unavailable(first, waited=True), first  # this one waited out its bound

    later = await asyncio.gather(*(store.check() for _ in range(CHECKS)), store.log_in())
    assert [_unavailable(r, waited=False) for r in later] == [True] * (CHECKS + 1)

    # A forged token is refused by its signature, the store not asked.
    token = store.token
    forged = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
    refused = await store.gateway.validate_session(forged, store.organization_id)
    assert refused.is_err and refused.error.code is not ErrorCode.PROVIDER_UNAVAILABLE

    store.proxy.release()
    # Still open: refused at once, and told when the next trial is.
    still = await store.check()
    assert _unavailable(still, waited=False)
    assert 1 <= still.error.details["retry_after"] <= OPEN_FOR
    store.clock.now += OPEN_FOR
    assert (await store.check()).is_ok  # the trial, answered: closed
    assert all(r.is_ok for r in await asyncio.gather(*(store.check() for _ in range(CHECKS))))


async def _list_agents(store: Store) -> Any:
    agents = await store.gateway.list_agents(organization_id=store.organization_id)
    return agents == []


async def _get_user(store: Store) -> Any:
    result = await store.gateway.get_user_by_email("held@example.com", store.organization_id)
    return result.is_ok


async def _check(store: Store) -> Any:
    return (await store.check()).is_ok


TRIAL_ROADS: dict[str, Callable[[Store], Awaitable[Any]]] = {
    "session check": _check,
    "read outside a transaction": _get_user,
    "read in a transaction": _list_agents,
}


@pytest.mark.parametrize("road", TRIAL_ROADS)
async def test_a_trial_that_meets_a_connection_ended_in_the_partition_is_answered(
    store: Store, road: str
) -> None:
    """After the heal, the connections kept through the partition are reset at their next
    statement: the trial meets one, and its second send on a fresh connection is the same
    use, not refused by the circuit it passed."""
    operation = TRIAL_ROADS[road]
    # Connections this road takes, idle in the pool now.
    assert await asyncio.gather(*(operation(store) for _ in range(3))) == [True] * 3
    store.long_after_the_last_answer()
    store.proxy.hold()
    assert _unavailable(await store.check(), waited=True)
    store.proxy.release()
    assert store.proxy.cut_open_connections() > 0
    store.clock.now += OPEN_FOR
    assert await operation(store) is True
    assert store.proxy.cut > 0
    assert all(r.is_ok for r in await asyncio.gather(*(store.check() for _ in range(CHECKS))))


@pytest.mark.parametrize("store", [{"statement_timeout": 2.0}], indirect=True)
async def test_a_trial_whose_caller_left_lets_the_next_use_try(store: Store) -> None:
    """A trial cancelled while it waits on the partition (a client that left) ends the trial
    at once: once the partition heals, the next use tries the database and is answered."""
    store.long_after_the_last_answer()
    store.proxy.hold()
    assert _unavailable(await store.check(), waited=True)
    store.clock.now += OPEN_FOR
    # The trial waits on the partition (its statement's limit is 3 s); its caller leaves.
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(store.check(), 0.5)
    store.proxy.release()
    assert (await store.check()).is_ok
    assert all(r.is_ok for r in await asyncio.gather(*(store.check() for _ in range(CHECKS))))


@pytest.mark.parametrize(
    ("others_asked", "opened"),
    [(True, False), (False, True)],
    ids=["while other uses are answered", "while nothing else is asked"],
)
@pytest.mark.parametrize("store", [{"pool_size": 1, "max_overflow": 4}], indirect=True)
async def test_one_connection_attempt_that_hangs_opens_the_circuit_only_if_nothing_answered(
    store: Store, others_asked: bool, opened: bool
) -> None:
    """A read that needs a new connection (the pool's one is in use, the session checks keep
    another) while the proxy lets that one attempt hang: it is refused once its connect wait
    runs out; the circuit opens on that only when the database answered nothing else
    meanwhile."""
    store.long_after_the_last_answer()
    async with store.provider.engine.connect():  # the pool's idle connection, in use
        store.proxy.hold_next_connection()
        hung = asyncio.create_task(store.provider.get_user_by_email("held@example.com", "x"))
        answered = []
        while others_asked and not hung.done():
            answered.append((await store.check()).is_ok)
            await asyncio.sleep(0.05)
        with pytest.raises(ProviderUnavailableError):
            await hung
    assert all(answered)
    after = await store.check()
    if opened:
        assert _unavailable(after, waited=False), after
    else:
        assert after.is_ok, after


async def test_a_partition_behind_a_transaction_pooler_opens_the_circuit_after_one_wait(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    """PgBouncer in transaction mode answers a client's login itself, however far the
    database is: a check that logs in (each does, without a pool) and then waits in vain
    opens the circuit all the same, and the later checks answer at once."""
    clock = install_clock(monkeypatch, circuit_module)
    with holding_proxy(pg_server.host, pg_server.port) as proxy:
        behind = postgres.Server("127.0.0.1", proxy.port, pg_server.user, pg_server.password)
        with pgbouncer.running(behind, "transaction") as bouncer:
            held = await _logged_in(
                native_provider_of,
                proxy,
                clock,
                database_url=bouncer.server.async_url(native_database.name),
                pooler="transaction",
                use_null_pool=True,
            )
            assert (await held.check()).is_ok
            held.long_after_the_last_answer()
            proxy.hold()  # between the pooler and the database
            try:
                first = await held.check()
                assert _unavailable(first, waited=True), first
                later = await asyncio.gather(*(held.check() for _ in range(CHECKS)))
                assert [_unavailable(r, waited=False) for r in later] == [True] * CHECKS
            finally:
                proxy.release()
                await held.gateway.close()


async def _read_user(store: Store) -> Any:
    return await store.gateway.get_user_by_email("held@example.com", store.organization_id)


# The roads a read outside a transaction takes, and the table each waits on.
LOCKED_ROADS: dict[str, tuple[str, Callable[[Store], Awaitable[Any]]]] = {
    "session check": ("kavex.sessions", Store.check),
    "read of a user": ("kavex.users", _read_user),
}


@pytest.mark.parametrize("reached", pgbouncer.REACHED)
@pytest.mark.parametrize("road", LOCKED_ROADS)
async def test_a_read_waiting_on_a_lock_is_stopped_as_the_server_stops_it_and_opens_nothing(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    monkeypatch: pytest.MonkeyPatch,
    reached: str,
    road: str,
) -> None:
    """An operator's lock (an ALTER TABLE, a migration) holds a read outside a transaction
    past statement_timeout, however the store reaches the database: the read is an outage of
    its time limit, and once the lock is gone the next read is answered, the circuit never
    opened by a database that answered all along."""
    table, operation = LOCKED_ROADS[road]
    clock = install_clock(monkeypatch, circuit_module)
    # A proxy that passes everything on: the store's shape in these tests.
    with (
        holding_proxy(pg_server.host, pg_server.port) as proxy,
        pgbouncer.reached(
            pg_server, native_database.name, reached, proxy_port=proxy.port
        ) as settings,
    ):
        store = await _logged_in(native_provider_of, proxy, clock, **settings)
        try:
            await _stopped_at_its_limit_under_a_lock(store, native_database, table, operation)
        finally:
            await store.gateway.close()


async def _stopped_at_its_limit_under_a_lock(
    store: Store,
    native_database: TestDatabase,
    table: str,
    operation: Callable[[Store], Awaitable[Any]],
) -> None:
    assert (await operation(store)).is_ok
    store.long_after_the_last_answer()
    with table_locked(native_database.sync_url, table):
        stopped = await operation(store)
    assert _unavailable(stopped, waited=True), stopped
    assert "statement_timeout" in stopped.error.message, stopped.error.message
    assert (await operation(store)).is_ok
    # An opened circuit would refuse all but one of these at once, unwaited; a loaded machine
    # may run one past its short statement limit, which is that check's own outage.
    checks = await asyncio.gather(*(store.check() for _ in range(CHECKS)))
    assert not any(_unavailable(check, waited=False) for check in checks), checks
    assert any(check.is_ok for check in checks), checks
