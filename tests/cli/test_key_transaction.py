"""A key command's transaction, held open around the provider's write while the secret store
is written, is the command's to end: the write's own COMMIT inside it (a savepoint's) sets
nothing that ends the held transaction while the command works, nor does the database's own
limit on a session idle in a transaction."""

from __future__ import annotations

import asyncio

import pytest

from kavex.cli.key_transaction import HeldTransaction
from kavex.core.types.api_key import ApiKeyTier
from kavex.providers.native import NativeConfig, NativeProvider
from tests.cli.conftest import query
from tests.conftest import TestDatabase

pytestmark = pytest.mark.usefixtures("development")

STATEMENT_TIMEOUT = 1.0
# The command's own work between the write and its COMMIT (a secret store's write), longer
# than any statement may run.
SECRET_STORE_WRITES_FOR = 3 * STATEMENT_TIMEOUT


@pytest.mark.parametrize(
    ("statement_timeout", "idle_limit_ms"),
    [
        (STATEMENT_TIMEOUT, None),
        # A managed database's own limit, far below the command's work.
        (None, 300),
    ],
    ids=["statement-timeout", "database-idle-limit"],
)
async def test_a_key_written_in_a_held_transaction_is_committed_by_the_command(
    migrated_db: TestDatabase, statement_timeout: float | None, idle_limit_ms: int | None
) -> None:
    if idle_limit_ms is not None:
        query(
            migrated_db,
            f'ALTER DATABASE "{migrated_db.name}"'
            f" SET idle_in_transaction_session_timeout = {idle_limit_ms}",
        )
    provider = NativeProvider(
        NativeConfig(
            database_url=migrated_db.async_url,
            statement_timeout=statement_timeout,
            enable_audit_log=False,
        )
    )
    try:
        async with HeldTransaction(provider) as held:
            _, key = await provider.create_api_key("held", ApiKeyTier.PLATFORM)
            await asyncio.sleep(SECRET_STORE_WRITES_FOR)
            await held.commit()
        assert await provider.validate_api_key(key) is not None
    finally:
        await provider.close()
