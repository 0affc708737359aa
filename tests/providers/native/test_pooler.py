"""The native store behind Debian's PgBouncer with its defaults, in session and in transaction
mode: every road answers as it does straight to PostgreSQL, the store's settings hold inside
its transactions and leak to no other client, the hot reads stay one round trip, a load meets
no error, and what a pooler refuses is an outage that says what it said."""

from __future__ import annotations

import asyncio
import re
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Any

import psycopg2
import pytest
from sqlalchemy import text

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials
from kavex.core.types.result import ErrorCode
from kavex.providers.dpop.standalone import StandaloneDPoPProvider
from kavex.providers.native import NativeConfig, NativeProvider
from tests.conftest import TestDatabase
from tests.support import pgbouncer, postgres
from tests.support.closed_port import closed_port
from tests.support.hashing_threads import unhurried_hashing
from tests.support.native_owners import docs_agent
from tests.support.native_store import sql
from tests.support.native_tenant import PASSWORD, gateway_over, signed_in_user
from tests.support.round_trips import counting_proxy

URL = "https://api.example.com/docs"
TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])


@pytest.fixture(params=pgbouncer.MODES)
def bouncer(
    request: pytest.FixtureRequest, pgbouncer_in: Callable[[str], pgbouncer.Bouncer]
) -> pgbouncer.Bouncer:
    return pgbouncer_in(request.param)


@pytest.fixture
def pooled_config(
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    bouncer: pgbouncer.Bouncer,
) -> Callable[..., NativeConfig]:
    """``native_config`` on the module's database through the pooler, the store told its mode."""

    def make(**settings: Any) -> NativeConfig:
        values = {
            "database_url": bouncer.server.async_url(native_database.name),
            "pooler": bouncer.mode,
            **settings,
        }
        return native_config(**values)

    return make


@pytest.fixture
async def pooled_store(pooled_config: Callable[..., NativeConfig]) -> AsyncIterator[Any]:
    store = NativeProvider(pooled_config())
    try:
        yield store
    finally:
        await store.close()


@dataclass
class Tenant:
    store: Any
    gateway: IAMGateway
    dpop: StandaloneDPoPProvider
    org: str
    email: str
    user_id: str
    session: str
    agent: AgentIdentity


async def _tenant(store: Any) -> Tenant:
    dpop = StandaloneDPoPProvider()
    gateway = gateway_over(store, dpop_provider=dpop)
    await gateway.initialize()
    user = await signed_in_user(gateway, store)
    agent = await docs_agent(gateway, user.user_id, user.org)
    return Tenant(store, gateway, dpop, user.org, user.email, user.user_id, user.session, agent)


# The roads, each through the gateway.


async def _logins(t: Tenant) -> None:
    for password, refused in ((PASSWORD, None), ("Wrong1horse", ErrorCode.AUTHENTICATION_FAILED)):
        login = await t.gateway.authenticate(
            PasswordCredentials(email=t.email, password=password), t.org
        )
        assert (None if login.is_ok else login.error.code) == refused


async def _sessions_with_permissions(t: Tenant) -> None:
    assert (await t.gateway.validate_session(t.session, t.org)).unwrap().id == t.user_id
    assert (await t.gateway.check_permission(t.user_id, "docs:write", t.org)).unwrap() is True
    assert (await t.gateway.check_permission(t.user_id, "docs:delete", t.org)).unwrap() is False
    assert "docs:write" in (await t.gateway.get_user_permissions(t.user_id, t.org)).unwrap()
    assert (await t.gateway.logout(t.session, t.org)).is_ok
    ended = await t.gateway.validate_session(t.session, t.org)
    assert ended.error.code != ErrorCode.PROVIDER_UNAVAILABLE and not ended.is_ok


async def _api_keys_with_proofs(t: Tenant) -> None:
    _, bearer = await t.store.create_api_key(
        "road", ApiKeyTier.ORGANIZATION, organization_id=t.org, scopes=["docs:read"]
    )
    checked = await t.gateway.validate_api_key_with_proof(bearer, http_method="GET", http_uri=URL)
    assert checked.unwrap().organization_id == t.org
    client = DPoPClient()
    record, bound = await t.store.create_api_key(
        "bound",
        ApiKeyTier.ORGANIZATION,
        organization_id=t.org,
        binding_mode=KeyBindingMode.DPOP,
        bound_jkt=client.jwk_thumbprint,
    )

    async def check(proof: str | None) -> Any:
        return await t.gateway.validate_api_key_with_proof(
            bound, http_method="GET", http_uri=URL, dpop_proof=proof
        )

    assert (await check(None)).error.code == ErrorCode.DPOP_REQUIRED
    proof = client.create_proof("GET", URL, access_token=bound, nonce=await t.dpop.generate_nonce())
    assert (await check(proof)).unwrap().api_key_id == record.id


async def _agents_and_chains(t: Tenant) -> None:
    first = (await t.gateway.delegate_to_agent(t.session, t.agent.id, TASK, DOCS)).unwrap()
    helper = await docs_agent(t.gateway, t.user_id, t.org)
    second = (await t.gateway.delegate_to_agent(first.token, helper.id, TASK, DOCS)).unwrap()
    chain = (await t.gateway.validate_delegation_token(second.token)).unwrap().chain
    assert [link.principal_id for link in chain.links] == [t.user_id, t.agent.id, helper.id]
    assert (await t.gateway.revoke_agent(t.agent.id, t.org)).is_ok
    refused = await t.gateway.validate_delegation_token(second.token)
    assert not refused.is_ok and refused.error.code != ErrorCode.PROVIDER_UNAVAILABLE


async def _audit_flushes(t: Tenant) -> None:
    await t.gateway.close()  # flushes the audit buffer before the engine goes
    rows = await sql(
        t.store,
        "SELECT event_type, count(*) FROM audit_events WHERE user_id = :user GROUP BY event_type",
        user=t.user_id,
    )
    written = dict(rows)
    assert {"user_created", "credential_password_updated", "login_success"} <= set(written)
    assert written["login_success"] == 1


async def _times_in_utc(t: Tenant) -> None:
    # The database's own zone is far from UTC: a default now() outside UTC shows as hours off.
    (created,) = await sql(t.store, "SELECT created_at FROM users WHERE id = :id", id=t.user_id)
    stored = created[0].replace(tzinfo=timezone.utc)
    assert abs(stored - datetime.now(timezone.utc)) < timedelta(minutes=5), stored


ROADS = [
    _logins,
    _sessions_with_permissions,
    _api_keys_with_proofs,
    _agents_and_chains,
    _audit_flushes,
    _times_in_utc,
]


@pytest.mark.parametrize("road", ROADS, ids=lambda road: road.__name__.strip("_"))
async def test_every_road_answers_behind_a_stock_pgbouncer(
    pooled_store: Any, road: Callable[[Tenant], Awaitable[None]]
) -> None:
    await road(await _tenant(pooled_store))


# The store's settings, inside its transactions and nowhere else.


def _outside_client_sees(server: postgres.Server, database: str) -> tuple[str, str, str]:
    conn = psycopg2.connect(server.dsn(database))
    try:
        with conn.cursor() as cur:
            shown = []
            for name in ("statement_timeout", "search_path", "TimeZone"):
                cur.execute(f"SHOW {name}")
                shown.append(cur.fetchone()[0])
            return shown[0], shown[1], shown[2]
    finally:
        conn.close()


async def test_the_store_s_settings_hold_in_its_transactions_and_leak_to_no_other_client(
    pooled_config: Callable[..., NativeConfig],
    bouncer: pgbouncer.Bouncer,
    native_database: TestDatabase,
) -> None:
    before = _outside_client_sees(bouncer.server, native_database.name)
    store = NativeProvider(pooled_config(statement_timeout=7.5))
    try:
        await store.initialize()
        for _ in range(3):  # a new transaction each time, on whichever server connection
            async with store._session_factory() as session:
                shown = [
                    (await session.execute(text(f"SHOW {name}"))).scalar_one()
                    for name in ("statement_timeout", "search_path", "TimeZone")
                ]
            assert shown == ["7500ms", "kavex,public", "UTC"]
            # Another client of the pooler, on the server connections the store let go of.
            assert _outside_client_sees(bouncer.server, native_database.name) == before
    finally:
        await store.close()


async def test_a_statement_past_the_bound_is_stopped_by_the_server_behind_the_pooler(
    pooled_config: Callable[..., NativeConfig],
) -> None:
    from kavex.core.exceptions import ProviderUnavailableError

    store = NativeProvider(pooled_config(statement_timeout=1))
    try:
        await store.initialize()
        with pytest.raises(ProviderUnavailableError, match="statement_timeout"):
            async with store._session_factory() as session:
                await session.execute(text("SELECT pg_sleep(30)"))
    finally:
        await store.close()


async def _round_trips_of_checks(config: NativeConfig, host: str, port: int, database: str) -> int:
    """Round trips of a session check and a permission check, as a guarded request makes them,
    on a store whose connections go through a counting proxy to ``host:port``."""
    with counting_proxy(host, port) as proxy:
        url = f"postgresql+asyncpg://postgres@127.0.0.1:{proxy.port}/{database}"
        store = NativeProvider(config.model_copy(update={"database_url": url}))
        try:
            t = await _tenant(store)
            await t.gateway.validate_session(t.session, t.org)  # each statement described once
            await t.gateway.check_permission(t.user_id, "docs:write", t.org)
            before = proxy.round_trips
            assert (await t.gateway.validate_session(t.session, t.org)).is_ok
            assert (await t.gateway.check_permission(t.user_id, "docs:write", t.org)).value
            return proxy.round_trips - before
        finally:
            await store.close()


async def test_a_guarded_request_s_reads_take_the_round_trips_they_take_without_the_pooler(
    pooled_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    bouncer: pgbouncer.Bouncer,
    pg_server: postgres.Server,
) -> None:
    config = pooled_config(enable_audit_log=False)
    name = native_database.name
    pooled = await _round_trips_of_checks(config, bouncer.server.host, bouncer.server.port, name)
    direct = await _round_trips_of_checks(
        config.model_copy(update={"pooler": "none"}), pg_server.host, pg_server.port, name
    )
    assert pooled == direct <= 2


# A load


# Password hashes are slow by design and wait for few threads: a handful of the tasks log in.
LOGGING_IN = 4


async def test_a_load_of_every_road_at_once_meets_no_error(
    pooled_store: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    tenants = [await _tenant(pooled_store) for _ in range(4)]
    keys = [
        (await pooled_store.create_api_key("load", ApiKeyTier.ORGANIZATION, organization_id=t.org))[
            1
        ]
        for t in tenants
    ]
    failures: list[str] = []

    async def work(n: int) -> None:
        t, key = tenants[n % len(tenants)], keys[n % len(tenants)]
        for _ in range(15):
            try:
                answers: list[Any] = []
                if n < LOGGING_IN:
                    login = await t.gateway.authenticate(
                        PasswordCredentials(email=t.email, password=PASSWORD), t.org
                    )
                    answers.append(login)
                answers.append(await t.gateway.validate_session(t.session, t.org))
                answers.append(await t.gateway.check_permission(t.user_id, "docs:write", t.org))
                answers.append(
                    await t.gateway.validate_api_key_with_proof(
                        key, http_method="GET", http_uri=URL
                    )
                )
                delegation = await t.gateway.delegate_to_agent(t.session, t.agent.id, TASK, DOCS)
                answers.append(delegation)
                answers.append(await t.gateway.validate_delegation_token(delegation.value.token))
                failures.extend(str(a.error) for a in answers if not a.is_ok)
            except Exception as exc:  # counted, not raised: the count is the finding
                failures.append(repr(exc))

    # A load, not the hashing bound: the logins wait for their thread as long as it takes.
    with unhurried_hashing(monkeypatch):
        await asyncio.gather(*(work(n) for n in range(24)))
    assert failures == []


# What a pooler refuses


@pytest.mark.parametrize(
    ("settings", "said", "hold"),
    [
        ({"max_client_conn": 1}, "no more connections allowed (max_client_conn)", True),
        ({"query_wait_timeout": 1}, "query_wait_timeout", False),
    ],
    ids=["too-many-clients", "server-unreachable"],
)
async def test_a_pooler_s_refusal_is_an_outage_that_says_what_it_said(
    pg_server: postgres.Server,
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    settings: dict[str, object],
    said: str,
    hold: bool,
    caplog: pytest.LogCaptureFixture,
) -> None:
    pgbouncer.require()
    behind = pg_server if hold else postgres.Server("127.0.0.1", closed_port(), pg_server.user)
    with pgbouncer.running(behind, "transaction", **settings) as pooler:
        holder = psycopg2.connect(pooler.server.dsn(native_database.name)) if hold else None
        config = native_config(
            database_url=pooler.server.async_url(native_database.name), pooler="transaction"
        )
        gateway = IAMGateway.from_fullstack_provider(NativeProvider(config))
        try:
            answer = await gateway.check_permission("u-1", "docs:read", "default")
            login = await gateway.authenticate(
                PasswordCredentials(email="ada@example.com", password=PASSWORD), "default"
            )
        finally:
            await gateway.close()
            if holder is not None:
                holder.close()
    for refused in (answer, login):
        assert refused.error.code == ErrorCode.PROVIDER_UNAVAILABLE
        assert said in refused.error.message
    assert any(said in record.getMessage() for record in caplog.records)


async def test_a_transaction_pooler_the_store_is_not_told_of_is_a_named_outage(
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    pgbouncer_in: Callable[[str], pgbouncer.Bouncer],
) -> None:
    pooler = pgbouncer_in("transaction")
    seeding = NativeProvider(native_config())
    try:
        t = await _tenant(seeding)  # straight to the server
    finally:
        await seeding.close()
    # Told nothing of the pooler; no audit writer beside the calls.
    untold = native_config(
        database_url=pooler.server.async_url(native_database.name), enable_audit_log=False
    )
    gateway = IAMGateway.from_fullstack_provider(NativeProvider(untold))
    answers: list[Any] = []
    try:
        for _ in range(6):
            # The server connection the store let go of last is taken by another client (the
            # pooler hands out the one used last first): the store's next statement runs on
            # another, where its statements were never prepared.
            holder = psycopg2.connect(pooler.server.dsn(native_database.name))
            try:
                with holder.cursor() as cur:
                    cur.execute("SELECT 1")
                answers.append(await gateway.validate_session(t.session, t.org))
                answers.append(
                    await gateway.authenticate(
                        PasswordCredentials(email=t.email, password=PASSWORD), t.org
                    )
                )
            finally:
                holder.close()
    finally:
        await gateway.close()
    refused = [answer.error for answer in answers if not answer.is_ok]
    assert refused, "every statement found its server connection"
    for error in refused:
        assert error.code == ErrorCode.PROVIDER_UNAVAILABLE, error
        assert "KAVEX_DATABASE_POOLER=transaction" in error.message
        # The server's code for a statement unknown on its connection, named.
        assert re.search(r"\(SQLSTATE (26000|42P05)\)", error.message), error.message


async def test_calls_answer_again_once_a_restarted_pooler_is_back(
    pg_server: postgres.Server,
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    bouncer: pgbouncer.Bouncer,
) -> None:
    # A pooler of the test's own, in the mode of the fixture's: this one is restarted.
    with pgbouncer.running(pg_server, bouncer.mode) as pooler:
        config = native_config(
            database_url=pooler.server.async_url(native_database.name), pooler=pooler.mode
        )
        t = await _tenant(NativeProvider(config))
        try:
            await _sessions_and_checks(t)  # connections kept by the store and the hot reads
            pooler.restart()  # every one of them ended under the store
            await _sessions_and_checks(t)
            await _sessions_and_checks(t)
        finally:
            await t.gateway.close()


async def _sessions_and_checks(t: Tenant) -> None:
    assert (await t.gateway.validate_session(t.session, t.org)).unwrap().id == t.user_id
    assert (await t.gateway.check_permission(t.user_id, "docs:write", t.org)).unwrap() is True
    assert "docs:write" in (await t.gateway.get_user_permissions(t.user_id, t.org)).unwrap()
    login = await t.gateway.authenticate(
        PasswordCredentials(email=t.email, password=PASSWORD), t.org
    )
    assert login.is_ok, login
