"""The native store straight to PostgreSQL and behind Debian's PgBouncer in transaction mode,
side by side in one run.

Two loads, each taking turns between the two roads, best of ``ROUNDS`` rounds:

- the store's mix: ``TASKS`` tasks at once through one gateway, each making round after round
  of the calls a service makes (a session check, a permission check, an API key, a delegation
  and its check; a password login in ``LOGGING_IN`` of them), then the session and permission
  checks alone; calls per second;
- the guarded FastAPI route of ``bench.fastapi_guard`` (``get_current_user`` and
  ``require_permission``) served by uvicorn, loaded by wrk (see ``bench.web_load``).

The pooler has its defaults but for its address and its clients' login (``tests.support.
pgbouncer``), ``pool_mode = transaction``; the store is told so (``KAVEX_DATABASE_POOLER``).
Printed: each figure, and the pooled road's ratio to the direct one's (the mix and the route
held to at least 0.8x; the checks alone, nothing but round trips, show what the pooler's own
hop costs each). On a shared machine, read the ratios, not the rates.

Works on a throw-away database on the server the test suite would use, dropped at the end.
PgBouncer is needed (Debian: ``apt-get install -y pgbouncer``), and wrk for the route (without
it the load comes from a Python generator, whose own ceiling then shows).

    .venv/bin/python -m bench.pooler
"""

from __future__ import annotations

import asyncio
import os
import secrets
import time
from collections.abc import Awaitable, Callable
from typing import Any

from sqlalchemy.engine import make_url

from bench import fastapi_guard, web_load
from bench.sessions import permitted_session
from bench.throwaway import throwaway_database
from kavex.core.crypto_config import CryptoConfig
from kavex.core.database_pooler import POOLER_ENV
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.delegation import DelegationScope, TaskContext
from kavex.core.types.inputs import PasswordCredentials
from kavex.providers.native import NativeConfig, NativeProvider
from tests.support import pgbouncer, postgres
from tests.support.native_owners import docs_agent
from tests.support.native_tenant import PASSWORD, gateway_over, signed_in_user

TASKS = 24
LOGGING_IN = 2
USERS = 4
CALLS_PER_TASK = 40
ROUNDS = 3
HELD_TO = 0.8
URL = "https://api.example.com/docs"
TASK = TaskContext(id="t-1", purpose="read the docs")
DOCS = DelegationScope(scopes=["docs:read"])
# The two roads, as the figures name them.
LABELS = {"direct": "straight to PostgreSQL", "pooled": "behind PgBouncer (transaction)"}

Call = Callable[[], Awaitable[Any]]


async def _calls(gateway: IAMGateway, store: Any, mix: bool) -> list[list[Call]]:
    """Each task's calls (its user's: ``USERS`` users share the tasks), every one answering
    ``is_ok`` when it went right."""
    users: list[tuple[list[Call], Call]] = []
    for _ in range(USERS):
        user = await signed_in_user(gateway, store)
        calls: list[Call] = [
            lambda u=user: gateway.validate_session(u.session, u.org),
            lambda u=user: gateway.check_permission(u.user_id, "docs:write", u.org),
        ]
        if mix:
            agent = await docs_agent(gateway, user.user_id, user.org)
            _, key = await store.create_api_key(
                "bench", ApiKeyTier.ORGANIZATION, organization_id=user.org
            )

            async def delegated(u: Any = user, a: Any = agent) -> Any:
                delegation = await gateway.delegate_to_agent(u.session, a.id, TASK, DOCS)
                return await gateway.validate_delegation_token(delegation.value.token)

            calls += [
                lambda k=key: gateway.validate_api_key_with_proof(
                    k, http_method="GET", http_uri=URL
                ),
                delegated,
            ]
        credentials = PasswordCredentials(email=user.email, password=PASSWORD)
        users.append((calls, lambda u=user, c=credentials: gateway.authenticate(c, u.org)))
    tasks = []
    for n in range(TASKS):
        calls, login = users[n % USERS]
        tasks.append([*calls, login] if mix and n < LOGGING_IN else calls)
    return tasks


async def _calls_per_second(tasks: list[list[Call]]) -> float:
    async def run(calls: list[Call]) -> int:
        made = 0
        for _ in range(CALLS_PER_TASK // len(calls) + 1):
            for call in calls:
                answer = await call()
                if not answer.is_ok:
                    raise SystemExit(f"a call went wrong under load: {answer.error}")
                made += 1
        return made

    began = time.perf_counter()
    made = sum(await asyncio.gather(*(run(calls) for calls in tasks)))
    return made / (time.perf_counter() - began)


async def _store_rates(configs: dict[str, NativeConfig], mix: bool) -> dict[str, float]:
    stores = {name: NativeProvider(config) for name, config in configs.items()}
    try:
        roads = {}
        for name, store in stores.items():
            gateway = gateway_over(store)
            await gateway.initialize()
            roads[name] = await _calls(gateway, store, mix)
            await _calls_per_second(roads[name])  # warm-up: connections, statements described
        best = dict.fromkeys(roads, 0.0)
        for _ in range(ROUNDS):
            for name, tasks in roads.items():
                best[name] = max(best[name], await _calls_per_second(tasks))
        return best
    finally:
        for store in stores.values():
            await store.close()


def _print_pair(heading: str, direct: float, pooled: float, held: bool) -> None:
    held_to = f" (held to at least {HELD_TO:.2f}x)" if held else ""
    print(heading)
    print(f"  {LABELS['direct']:<32}{direct:>10.0f} calls/s")
    print(f"  {LABELS['pooled']:<32}{pooled:>10.0f} calls/s   {pooled / direct:.2f}x{held_to}")


def _route(urls: dict[str, str]) -> None:
    secret_key = secrets.token_urlsafe(32)
    seeding = NativeConfig(
        database_url=urls["direct"], secret_key=secret_key, enable_third_party_provider=False
    )
    org_id, token = asyncio.run(permitted_session(seeding, fastapi_guard.PERMISSION))
    base = {**os.environ, "KAVEX_BENCH_SECRET_KEY": secret_key, "KAVEX_BENCH_ORG_ID": org_id}
    envs = {
        "direct": {**base, "KAVEX_BENCH_DATABASE_URL": urls["direct"]},
        "pooled": {**base, "KAVEX_BENCH_DATABASE_URL": urls["pooled"], POOLER_ENV: "transaction"},
    }
    servers = {
        name: web_load.start("bench.fastapi_guard", "both", env) for name, env in envs.items()
    }
    headers = {"Authorization": f"Bearer {token}"}
    with web_load.serving(servers):
        roads = [
            web_load.Road(name, label, servers[name].base_url + fastapi_guard.PATH, headers)
            for name, label in LABELS.items()
        ]
        for road in roads:
            web_load.wait_until_serving(road.url, road.headers, servers[road.name].process)
        best, load = web_load.best_of_rounds(roads, ROUNDS)
    web_load.print_figures(
        roads,
        best,
        "direct",
        f"The guarded route (get_current_user + require_permission) under uvicorn: {load}, "
        f"{web_load.DURATION_S} s after a {web_load.WARM_UP_S} s warm-up, best of {ROUNDS} "
        "rounds taking turns",
    )
    print(
        f"pooled / direct: {best['pooled'].rate / best['direct'].rate:.2f}x (held to at least {HELD_TO:.2f}x)"
    )


def run(database_url: str) -> None:
    url = make_url(database_url)
    server = postgres.Server(url.host or "", url.port or 5432, url.username or "", url.password)
    bouncer = pgbouncer.start(server, "transaction")
    try:
        pooled = bouncer.server.async_url(url.database or "")
        urls = {"direct": database_url, "pooled": pooled}
        secret_key = secrets.token_urlsafe(32)
        configs = {
            name: NativeConfig(
                database_url=address,
                secret_key=secret_key,
                enable_third_party_provider=False,
                enable_audit_log=False,
                crypto_config=CryptoConfig(bcrypt_rounds=4),
                pooler="transaction" if name == "pooled" else "none",
            )
            for name, address in urls.items()
        }
        for mix, heading in [
            (True, f"The store's mix, {TASKS} tasks at once (calls per second)"),
            (False, f"Session and permission checks, {TASKS} tasks at once (calls per second)"),
        ]:
            rates = asyncio.run(_store_rates(configs, mix))
            # The checks alone are nothing but round trips: they show what the pooler's own
            # hop costs each one.
            _print_pair(heading, rates["direct"], rates["pooled"], held=mix)
        _route(urls)
    finally:
        bouncer.stop()


def main() -> None:
    if pgbouncer.binary() is None:
        raise SystemExit(pgbouncer.ABSENT)
    with throwaway_database() as url:
        run(url)


if __name__ == "__main__":
    main()
