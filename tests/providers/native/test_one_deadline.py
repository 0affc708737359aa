"""One request's waits on a database slow to answer every statement take one deadline, on
every road a check takes (a kept connection, a new connection and its setup, a statement
through the toolkit, in a transaction or outside one), straight and behind PgBouncer in both
modes: the request is answered or refused within its budget, the longest of its limits, plus
a second.

The limits are short and each answer comes later than half the statement's limit, so that a
road giving two statements a limit each takes far longer than the bound, however loaded the
machine."""

from __future__ import annotations

import time
from collections.abc import Awaitable, Callable
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.request_deadline import RequestDeadline
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.conftest import TestDatabase
from tests.support import pgbouncer, postgres
from tests.support.holding_proxy import holding_proxy
from tests.support.native_tenant import SignedIn, gateway_over, signed_in_user

STATEMENT_TIMEOUT = 2.0
# The client's limit on a statement (a second above the server's), which the other limits
# match: the request's budget.
BUDGET = STATEMENT_TIMEOUT + 1.0
# Every answer of the database this late: a statement answers within its limit, two within
# one budget do not.
LATE = 0.9 * BUDGET
# What the outages page promises a request at most.
BOUND = BUDGET + 1.0

# Each road: what a request asks, and whether the store keeps no connection (each use opens one).
ROADS: dict[str, tuple[Callable[[IAMGateway, SignedIn], Awaitable[Any]], bool]] = {
    "session check on a kept connection": (
        lambda g, u: g.validate_session(u.session, u.org),
        False,
    ),
    "session check on a new connection": (
        lambda g, u: g.validate_session(u.session, u.org),
        True,
    ),
    "read outside a transaction": (lambda g, u: g.get_user_by_email(u.email, u.org), False),
    "read in a transaction": (lambda g, u: g.list_agents(organization_id=u.org), False),
    "read on a new connection": (lambda g, u: g.list_agents(organization_id=u.org), True),
}


@pytest.mark.parametrize("reached", pgbouncer.REACHED)
@pytest.mark.parametrize("road", ROADS)
async def test_a_request_on_a_slow_database_waits_one_deadline(
    native_provider_of: Callable[..., Any],
    native_database: TestDatabase,
    pg_server: postgres.Server,
    reached: str,
    road: str,
) -> None:
    ask, no_pool = ROADS[road]
    with (
        holding_proxy(pg_server.host, pg_server.port) as proxy,
        pgbouncer.reached(
            pg_server, native_database.name, reached, proxy_port=proxy.port
        ) as settings,
    ):
        store = native_provider_of(
            NativeProvider,
            settings={
                "statement_timeout": STATEMENT_TIMEOUT,
                "connect_timeout": BUDGET,
                "pool_timeout": BUDGET,
                "enable_audit_log": False,
                "use_null_pool": no_pool,
                **settings,
            },
        )
        gateway = gateway_over(store)
        try:
            await gateway.initialize()
            user = await signed_in_user(gateway, store)
            assert await _told(ask(gateway, user)) == "answered"  # what the road needs, ready
            proxy.answer_delay = LATE
            began = time.monotonic()
            with RequestDeadline().in_force():
                told = await _told(ask(gateway, user))
            waited = time.monotonic() - began
            proxy.answer_delay = 0.0
        finally:
            await gateway.close()
    assert told in ("answered", "unavailable")
    assert waited <= BOUND, (waited, told)


async def _told(asked: Awaitable[Any]) -> str:
    """ "answered", "unavailable", or what else the gateway said, of a result or a list."""
    try:
        answer = await asked
    except ProviderUnavailableError:
        return "unavailable"
    if isinstance(answer, list) or answer.is_ok:
        return "answered"
    if answer.error.code is ErrorCode.PROVIDER_UNAVAILABLE:
        return "unavailable"
    return repr(answer.error)
