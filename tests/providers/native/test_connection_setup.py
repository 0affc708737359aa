"""A new connection of the store takes its settings as its first statement: one the server
ended before they took is opened once more, and the operation answers as ever; a second
ended one is the outage."""

from __future__ import annotations

from collections.abc import Callable

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.providers.native import NativeConfig, NativeProvider
from tests.conftest import TestDatabase
from tests.support import postgres
from tests.support.holding_proxy import holding_proxy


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
