"""API key verifications per second of each hasher at the configured costs, beside SHA-256.

The baseline is one SHA-256 of the same key, measured in the same run: the ratio says how
many times slower than a plain digest a verification is, which is the point of the hashers.
Costs come from the KAVEX_CRYPTO_* variables, as a deployment reads them (defaults otherwise).

    .venv/bin/python bench/hashing.py [--seconds S]
"""

from __future__ import annotations

import argparse
import hashlib
import time
from collections.abc import Callable

from kavex.core.crypto_config import ApiKeyHashAlgorithm, CryptoConfig
from kavex.providers.native.crypto import create_hasher

KEY = "kvx_live_" + "7f3a9c2e1b8d4f6a" * 3


def _rate(work: Callable[[], object], seconds: float) -> float:
    """Calls per second of ``work``, run for about ``seconds`` (at least three calls)."""
    calls = 0
    start = time.perf_counter()
    while True:
        work()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds and calls >= 3:
            return calls / elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="time per measurement")
    seconds = parser.parse_args().seconds

    config = CryptoConfig.from_env()
    encoded = KEY.encode()
    baseline = _rate(lambda: hashlib.sha256(encoded).digest(), seconds)
    print(f"sha256 (baseline): {baseline:,.0f}/s")
    for algorithm in ApiKeyHashAlgorithm:
        chosen = config.model_copy(update={"api_key_hash_algorithm": algorithm})
        hasher = create_hasher(chosen)
        stored = hasher.hash(KEY)
        rate = _rate(lambda: hasher.verify(KEY, stored), seconds)  # noqa: B023
        costs = (
            f"rounds={chosen.bcrypt_rounds}"
            if algorithm is ApiKeyHashAlgorithm.BCRYPT
            else f"t={chosen.argon2_time_cost} m={chosen.argon2_memory_cost}KiB "
            f"p={chosen.argon2_parallelism}"
        )
        print(
            f"{hasher.algorithm_name} ({costs}): {rate:,.2f} verifications/s, "
            f"{baseline / rate:,.0f}x slower than sha256"
        )


if __name__ == "__main__":
    main()
