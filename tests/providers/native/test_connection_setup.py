"""A new connection of the store takes its settings as its first statement: one the server
ended before they took is opened once more, and the operation answers as ever; a second
ended one is the outage."""

from __future__ import annotations

from collections.abc import Callable

import pytest
from sqlalchemy import text

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native import NativeConfig, NativeProvider
from tests.conftest import TestDatabase
from tests.support import postgres
from tests.support.holding_proxy import holding_proxy
from tests.support.pg_admin import admin


@pytest.mark.parametrize(("ended", "answered"), [(1, True), (2, False)])
async def test_a_connection_ended_before_its_settings_took_is_opened_once_more(
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    ended: int,
    answered: bool,
) -> None:
    seeding = NativeProvider(native_config())
    try:
        await seeding.initialize()
    finally:
        await seeding.close()
    with holding_proxy(pg_server.host, pg_server.port) as proxy:
        url = proxy.in_front_of(native_database.async_url, pg_server.port)
        store = NativeProvider(native_config(database_url=url, enable_audit_log=False))
        try:
            proxy.cut_new_connections_at_their_first_query(ended)
            if answered:
                assert await store.get_organization_by_slug("default") is not None
            else:
                with pytest.raises(ProviderUnavailableError, match="no connection could be opened"):
                    await store.get_organization_by_slug("default")
        finally:
            await store.close()
    assert proxy.cut == ended


@pytest.mark.parametrize("pooler", [None, "transaction"], ids=["direct", "pgbouncer"])
async def test_the_store_s_transactions_read_committed_whatever_the_database_s_default(
    request: pytest.FixtureRequest,
    native_config: Callable[..., NativeConfig],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    pooler: str | None,
) -> None:
    # A statement begun again on a fresh connection reads what is committed when it runs:
    # sound only where each statement of the transaction does so too.
    server = pg_server if pooler is None else request.getfixturevalue("pgbouncer_in")(pooler).server
    settings = {} if pooler is None else {"pooler": pooler}
    name = native_database.name
    admin(
        pg_server.dsn(name),
        f"ALTER DATABASE \"{name}\" SET default_transaction_isolation = 'serializable'",
    )
    store = NativeProvider(
        native_config(database_url=server.async_url(name), enable_audit_log=False, **settings)
    )
    try:
        async with store._session_factory() as session:
            shown = (await session.execute(text("SHOW transaction_isolation"))).scalar_one()
    finally:
        await store.close()
        admin(pg_server.dsn(name), f'ALTER DATABASE "{name}" RESET default_transaction_isolation')
    assert shown == "read committed"
