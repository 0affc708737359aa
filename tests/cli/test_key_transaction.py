"""A key command's transaction, held open around the provider's write while the secret store
is written, is the command's to end: the write's own COMMIT inside it (a savepoint's) sets
nothing that ends the held transaction while the command works."""

from __future__ import annotations

import asyncio

import pytest

from kavex.cli.key_transaction import HeldTransaction
from kavex.core.types.api_key import ApiKeyTier
from kavex.providers.native import NativeConfig, NativeProvider
from tests.conftest import TestDatabase

pytestmark = pytest.mark.usefixtures("development")

STATEMENT_TIMEOUT = 1.0
# The command's own work between the write and its COMMIT (a secret store's write), longer
# than any statement may run.
SECRET_STORE_WRITES_FOR = 3 * STATEMENT_TIMEOUT


async def test_a_key_written_in_a_held_transaction_is_committed_by_the_command(
    migrated_db: TestDatabase,
) -> None:
    provider = NativeProvider(
        NativeConfig(
            database_url=migrated_db.async_url,
            statement_timeout=STATEMENT_TIMEOUT,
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
