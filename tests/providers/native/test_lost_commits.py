"""A create or a rotation whose COMMIT got no answer, answered as it happened: behind a
loopback proxy that passes the COMMIT on and cuts the connection before its answer comes
back, the caller gets the stored record (and a key that works); behind one that cuts the
connection as the COMMIT is sent, it gets the outage, and nothing was stored or changed."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import pytest

from kavex.core.exceptions import InvalidCredentialsError, ProviderUnavailableError
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support import postgres
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.native_store import add_organization, sql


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


@pytest.mark.parametrize(
    ("lost", "took"),
    [("the COMMIT's answer", True), ("the COMMIT", False)],
    ids=["answer", "commit"],
)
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
