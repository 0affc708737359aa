"""The native store in a partition (a proxy on loopback that holds every byte): the first
check waits out its bound, the later ones answer unavailable at once, a token refused by its
signature is answered without the store, and once the partition heals checks are answered
again."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from kavex.providers.native.circuit import OPEN_FOR
from tests.conftest import TestDatabase
from tests.support import postgres
from tests.support.holding_proxy import holding_proxy
from tests.support.native_store import add_organization

PASSWORD = "Correct1horse"
CHECKS = 8
# Named by the outage of a check the store did not wait for.
NOT_WAITED = "none is made again for a few seconds"


async def test_later_checks_of_a_partitioned_store_answer_at_once_until_it_heals(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
) -> None:
    with holding_proxy(pg_server.host, pg_server.port) as proxy:
        provider = native_provider_of(
            NativeProvider,
            settings={
                "database_url": proxy.in_front_of(native_database.async_url, pg_server.port),
                "statement_timeout": 1.0,
                "connect_timeout": 1.0,
                "pool_timeout": 1.0,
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
        token = login.token.access_token
        assert (await gateway.validate_session(token, org)).is_ok

        proxy.hold()
        first = await gateway.validate_session(token, org)
        assert first.is_err and first.error.code is ErrorCode.PROVIDER_UNAVAILABLE
        assert NOT_WAITED not in first.error.message  # this one waited out its bound

        later = await asyncio.gather(
            *(gateway.validate_session(token, org) for _ in range(CHECKS)),
            gateway.authenticate(
                PasswordCredentials(email="held@example.com", password=PASSWORD), org
            ),
        )
        assert [(r.error.code, NOT_WAITED in r.error.message) for r in later] == [
            (ErrorCode.PROVIDER_UNAVAILABLE, True)
        ] * (CHECKS + 1)

        # A forged token is refused by its signature, the store not asked.
        forged = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
        refused = await gateway.validate_session(forged, org)
        assert refused.is_err and refused.error.code is not ErrorCode.PROVIDER_UNAVAILABLE

        proxy.release()
        answered = None
        for _ in range(int(OPEN_FOR * 10) + 50):  # bounded: the open interval and a trial
            answered = await gateway.validate_session(token, org)
            if answered.is_ok:
                break
            await asyncio.sleep(0.1)
        assert answered is not None and answered.is_ok, answered
