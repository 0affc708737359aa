"""Look-ups of the hot roads on a large store, against the same look-ups on a small one.

Times ``get_user_by_email`` (an address in another letter case) and a password login with
one user in the organisation, then again after ``USERS`` more users joined it, and prints
both with their ratio (the index on the organisation and the lower-cased address keeps it
near 1). Then fills sessions, API keys, agents and partners to ``ROWS`` rows each and prints
the plan PostgreSQL picks for each look-up those roads make, with its execution time.

Works on a throw-away database on the server the test suite would use, dropped at the end.

    .venv/bin/python -m bench.lookups
"""

from __future__ import annotations

import asyncio
import re
import secrets
import statistics
import time
from collections.abc import Awaitable, Callable

from bench.sessions import Provider
from bench.throwaway import throwaway_database
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.providers.native.config import NativeConfig
from tests.support.native_store import add_organization, sql

USERS = 300_000
ROWS = 300_000
LOOKUPS = 200
LOGINS = 10
PASSWORD = "Correct1horse"

# Rows written by the server itself, so that a few hundred thousand take seconds.
_FILL = [
    "INSERT INTO users (id, username, email, is_active, is_verified, organization_id)"
    " SELECT 'bulk-' || n, 'bulk-' || n, 'Bulk.' || n || '@Example.com', true, false, :org"
    " FROM generate_series(1, :rows) AS n",
    "INSERT INTO sessions (id, user_id, expires_at, is_revoked)"
    " SELECT 'session-' || n, 'bulk-' || (n % 1000 + 1), now() + interval '1 day', false"
    " FROM generate_series(1, :rows) AS n",
    "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
    " SELECT 'key-' || n, 'bulk', 'hash-' || n, substr(md5(n::text), 1, 8), 'platform', true"
    " FROM generate_series(1, :rows) AS n",
    "INSERT INTO agents (id, name, agent_type, owner_user_id, operator_org_id)"
    " SELECT 'agent-' || n, 'agent-' || n, 'worker', 'bulk-' || (n % 1000 + 1), :org"
    " FROM generate_series(1, :rows) AS n",
    "INSERT INTO sso_partners (id, org_id, partner_name, consumer_key, consumer_secret_hash)"
    " SELECT 'partner-' || n, :org, 'partner-' || n, 'ck-' || n, 'h'"
    " FROM generate_series(1, :rows) AS n",
]

_INDEX_USE = re.compile(r"Index (?:Only )?Scan (?:using|on) (\w+)")

# What each hot road asks the store, by the conditions the store's statements use.
_PLANS = [
    (
        "user by e-mail (login)",
        "SELECT id FROM users WHERE lower(email) = lower('bulk.777@example.com')"
        " AND organization_id = :org",
    ),
    ("session by id (each session check)", "SELECT * FROM sessions WHERE id = 'session-777'"),
    ("sessions of a user (revoke all, list)", "SELECT id FROM sessions WHERE user_id = 'bulk-7'"),
    (
        "API key by preview (each key check)",
        "SELECT id FROM api_keys WHERE is_active AND (key_preview IN ('0f2a9b3c', '0f2a9b3d')"
        " OR (previous_key_preview IN ('0f2a9b3c', '0f2a9b3d')"
        " AND previous_key_expires_at > now()))",
    ),
    ("agent by id (each delegation)", "SELECT * FROM agents WHERE id = 'agent-777'"),
    (
        "agents of an owner (cascade on revocation)",
        "SELECT id FROM agents WHERE owner_user_id = 'bulk-7'",
    ),
    (
        "partner by consumer key (each SSO)",
        "SELECT * FROM sso_partners WHERE consumer_key = 'ck-7'",
    ),
]


async def _median_ms(step: Callable[[], Awaitable[object]], count: int) -> float:
    times = []
    for _ in range(count):
        start = time.perf_counter()
        await step()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


async def _costs(provider: Provider, org_id: str) -> tuple[float, float]:
    async def by_email() -> None:
        assert await provider.get_user_by_email("SAM@example.com", org_id) is not None

    async def login() -> None:
        result = await provider.authenticate(
            PasswordCredentials(email="sam@example.com", password=PASSWORD), org_id
        )
        assert result is not None

    await by_email()
    return await _median_ms(by_email, LOOKUPS), await _median_ms(login, LOGINS)


async def run(url: str) -> None:
    provider = Provider(
        NativeConfig(
            database_url=url,
            secret_key=secrets.token_urlsafe(32),
            enable_third_party_provider=False,
        )
    )
    try:
        await provider.initialize()
        org_id = await add_organization(provider)
        await provider.create_user_with_password(
            UserCreateInput(email="sam@example.com"), PASSWORD, org_id
        )
        small = await _costs(provider, org_id)
        for statement in _FILL:
            await sql(provider, statement, org=org_id, rows=ROWS)
        await sql(provider, "ANALYZE")
        large = await _costs(provider, org_id)
        print(f"{'look-up':<36} {'1 user ms':>10} {USERS:>9,} ms {'ratio':>7}")
        for label, one, many in zip(
            ("get_user_by_email", "password login"), small, large, strict=True
        ):
            print(f"{label:<36} {one:>10.2f} {many:>12.2f} {many / one:>6.2f}x")
        print(f"\nplans with {ROWS:,} rows in each table")
        for label, query in _PLANS:
            plan = [
                line
                for (line,) in await sql(
                    provider, "EXPLAIN (ANALYZE, COSTS OFF) " + query, org=org_id
                )
            ]
            executed = next(line for line in plan if line.startswith("Execution Time"))
            used = _INDEX_USE.findall("\n".join(plan)) or ["none: " + plan[0].split("(")[0]]
            print(f"{label:<44} {executed:<26} index {', '.join(used)}")
    finally:
        await provider.close()


def main() -> None:
    with throwaway_database() as url:
        asyncio.run(run(url))


if __name__ == "__main__":
    main()
