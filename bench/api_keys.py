"""API keys validated per second through the gateway, against the hasher's own ceiling and
against session validation.

Stores ``--keys`` keys in a native store on PostgreSQL, then validates each once, all at the
same time, through ``IAMGateway.validate_api_key_with_proof``. The baseline is the configured
hasher verifying on one thread in this process, times the machine's cores: each validation
costs two verifications, so half of that is the most the machine could give. A ticker task
records how late the event loop woke it, the longest stall of the run, beside the stall that
the same verifications cause when they run in the default executor alone. With every key in
flight at once, one turn of the loop runs all the callbacks that became ready together, so
the gateway's stall is the sum of those turns' work, not one blocking call.

Then a key presented again (it verified once, so it pays no slow hash) is validated one call
after another through the gateway, taking turns with ``IAMGateway.validate_session`` on the
same store, and both rates are printed with their ratio, the best of the rounds.

The store is a throw-away database on the test suite's PostgreSQL (``KAVEX_TEST_DATABASE_URL``,
else the local server, else a private cluster), dropped at the end.

    .venv/bin/python bench/api_keys.py [--keys N] [--rounds BCRYPT_ROUNDS]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import sys
import time
from pathlib import Path

from cryptography.fernet import Fernet

# The suite's server finder lives with the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.sessions import Provider, best_rates, print_rates
from bench.throwaway import throwaway_database
from kavex.core.crypto_config import CryptoConfig
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import UserCreateInput
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.api_key import NativeApiKeyMixin
from tests.support.native_store import add_organization

URL = "https://api.example.com/resource"
TICK_S = 0.001
TIME_BUDGET_S = 60.0


class BenchProvider(Provider, NativeApiKeyMixin):
    """Sessions and API keys on one store."""


class StallMonitor:
    """Sleeps a tick at a time and keeps the longest delay beyond the tick."""

    def __init__(self) -> None:
        self.longest = 0.0
        self._task: asyncio.Task[None] | None = None

    async def _run(self) -> None:
        while True:
            start = time.perf_counter()
            await asyncio.sleep(TICK_S)
            self.longest = max(self.longest, time.perf_counter() - start - TICK_S)

    def __enter__(self) -> StallMonitor:
        self._task = asyncio.get_running_loop().create_task(self._run())
        return self

    def __exit__(self, *_: object) -> None:
        assert self._task is not None
        self._task.cancel()


async def _run(url: str, count: int, rounds: int) -> None:
    config = NativeConfig(
        database_url=url,
        secret_key=secrets.token_urlsafe(32),
        encryption_key=Fernet.generate_key().decode(),
        crypto_config=CryptoConfig(bcrypt_rounds=rounds),
        pool_size=20,
        max_overflow=20,
    )
    provider = BenchProvider(config)
    gateway = IAMGateway(api_key_provider=provider, user_store=provider, session_provider=provider)
    try:
        await provider.initialize()
        created = await asyncio.gather(
            *(provider.create_api_key(f"bench-{n}", ApiKeyTier.PLATFORM) for n in range(count))
        )
        keys = [plain for _, plain in created]

        hasher = provider._get_hasher()
        stored = hasher.hash(keys[0])
        samples = max(4, 8 if rounds >= 12 else 32)
        start = time.perf_counter()
        for _ in range(samples):
            hasher.verify(keys[0], stored)
        per_thread = samples / (time.perf_counter() - start)
        cores = os.cpu_count() or 1
        ceiling = per_thread * cores / 2

        # The same verifications in the default executor alone: the stall they cause by
        # themselves on this machine, beside which the gateway's is read.
        with StallMonitor() as executor_only:
            await asyncio.sleep(TICK_S * 5)
            await asyncio.gather(
                *(asyncio.to_thread(hasher.verify, keys[0], stored) for _ in range(2 * count))
            )

        with StallMonitor() as monitor:
            await asyncio.sleep(TICK_S * 5)
            start = time.perf_counter()
            results = await asyncio.gather(
                *(
                    gateway.validate_api_key_with_proof(key, http_method="GET", http_uri=URL)
                    for key in keys
                )
            )
            elapsed = time.perf_counter() - start
        refused = [r for r in results if r.is_err]
        if refused:
            raise SystemExit(f"{len(refused)} valid keys were refused: {refused[0].error.message}")
        rate = count / elapsed

        print(f"keys: {count}, {hasher.algorithm_name} rounds {rounds}, cores: {cores}")
        print(f"hasher, one thread:                {per_thread:10.1f} verifications/s")
        print(f"hasher x cores:                    {per_thread * cores:10.1f} verifications/s")
        print(f"ceiling (two verifications a key): {ceiling:10.1f} keys/s")
        print(f"gateway, {count} concurrent:        {rate:10.1f} keys/s")
        print(f"gateway / ceiling:                 {rate / ceiling:10.2f}")
        print(f"longest event loop stall:          {monitor.longest * 1000:10.1f} ms")
        print(f"  same verifications, executor only: {executor_only.longest * 1000:8.1f} ms")
        print(
            f"  stall / executor only:           {monitor.longest / executor_only.longest:10.2f}x"
        )
        print(f"one verification:                  {1000 / per_thread:10.1f} ms")
        print()
        await _presented_again(provider, gateway, keys[0])
    finally:
        await provider.close()


async def _presented_again(provider: BenchProvider, gateway: IAMGateway, key: str) -> None:
    org_id = await add_organization(provider)
    user = await provider.create_user(UserCreateInput(roles=["org_admin"]), org_id)
    token = (await provider.create_session(user, org_id)).access_token

    async def session() -> None:
        assert (await gateway.validate_session(token, org_id)).is_ok

    async def key_again() -> None:
        found = await gateway.validate_api_key_with_proof(key, http_method="GET", http_uri=URL)
        assert found.is_ok

    await session()
    await key_again()
    (session_rate, key_rate), taken = await best_rates(
        [session, key_again], time.monotonic() + TIME_BUDGET_S
    )
    print_rates(
        [
            ("IAMGateway.validate_session (native provider)", session_rate),
            ("a key presented again (validate_api_key_with_proof)", key_rate),
        ],
        taken,
        "validate_session",
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=100, help="keys validated at once")
    parser.add_argument("--rounds", type=int, default=12, help="bcrypt cost factor")
    options = parser.parse_args()
    os.environ.setdefault("ENV", "development")
    with throwaway_database() as url:
        asyncio.run(_run(url, options.keys, options.rounds))


if __name__ == "__main__":
    main()
