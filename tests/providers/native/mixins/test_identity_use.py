"""Logins of one user at once on a real server: the stamp of the identity's last use never
makes one login wait for another's row."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from datetime import datetime
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support.hashing_threads import unhurried_hashing
from tests.support.native_store import add_organization, sql
from tests.support.pg_locks import rows_locked

PASSWORD = "Correct1horse"
LOGINS = 8


async def _last_used(provider: Any, user_id: str) -> datetime | None:
    rows = await sql(
        provider,
        "SELECT last_used_at FROM kavex.external_identities WHERE user_id = :user_id",
        user_id=user_id,
    )
    value: datetime | None = rows[0][0]
    return value


async def test_logins_of_one_user_never_wait_for_the_row_another_holds(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    provider = native_provider_of(NativeProvider, settings={"pool_size": LOGINS})
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    org = await add_organization(provider)
    user = await provider.create_user_with_password(
        UserCreateInput(email="one@example.com", username="one"), PASSWORD, org
    )
    credentials = PasswordCredentials(email="one@example.com", password=PASSWORD)
    for _ in range(2):  # the first links the identity, the second stamps its use
        assert (await gateway.authenticate(credentials, org)).is_ok
    stamped = await _last_used(provider, user.id)
    assert stamped is not None

    # Logins at once, not the hashing bound: each waits for its thread as long as it takes.
    with unhurried_hashing(monkeypatch):
        with rows_locked(
            native_database.sync_url, "kavex.external_identities", f"user_id = '{user.id}'"
        ) as held:
            logins = asyncio.gather(
                *(gateway.authenticate(credentials, org) for _ in range(LOGINS))
            )
            waited = 0
            while not logins.done() and waited == 0:
                waited = await asyncio.to_thread(held.waiting)
                await asyncio.sleep(0.02)
            # Released either way: a login that waits on the row goes on once it is let go.
        results = await logins
    assert waited == 0, f"{waited} logins waited on the row another transaction holds"
    assert all(result.is_ok for result in results), results
    # Let go, the row takes the next login's stamp again.
    assert (await gateway.authenticate(credentials, org)).is_ok
    later = await _last_used(provider, user.id)
    assert later is not None and later > stamped
