"""DPoP proofs checked per second by the shared proof flow, against a bare ES256 check.

The baseline verifies proofs with PyJWT alone (signature only, key imported beforehand); the
flow adds the header and claim checks, the sender key's import and thumbprint, a server
nonce and the replay cache. It runs twice: on proofs of one client key (the usual case, where
the key is imported once) and on proofs that each carry a new key. The nonce is a signed one, as the
providers issue, which each proof's check verifies. All three run in this
process, so the ratios are what the flow costs over the signature check.

    .venv/bin/python bench/dpop.py [--count N]
"""

from __future__ import annotations

import argparse
import json
import secrets
import time
from collections.abc import Callable, Sequence
from typing import Any

import jwt
from jwt.algorithms import ECAlgorithm

from kavex.client import DPoPClient
from kavex.core.types.dpop import DPoPConfig
from kavex.dpop import ReplayCache, validate_proof_with_replay_and_nonce
from kavex.dpop.signed_nonce import SignedNonces

URL = "https://api.example.com/resource"
TOKEN = "bench-access-token"


ROUNDS = 5


def _seconds(check: Callable[[str], object], proofs: Sequence[str]) -> float:
    start = time.perf_counter()
    for proof in proofs:
        check(proof)
    return time.perf_counter() - start


def _rates(
    count: int, runs: Sequence[tuple[Callable[[str], object], Sequence[str]]]
) -> list[float]:
    """Proofs per second of each run; the runs take turns in rounds, so that a change of the
    machine's load meanwhile weighs on all of them alike."""
    totals = [0.0] * len(runs)
    step = -(-count // ROUNDS)
    for start in range(0, count, step):
        for index, (check, proofs) in enumerate(runs):
            totals[index] += _seconds(check, proofs[start : start + step])
    return [count / seconds if seconds > 0 else float("inf") for seconds in totals]


def _flow(config: DPoPConfig, nonces: SignedNonces) -> Callable[[str], object]:
    replay = ReplayCache(
        ttl=config.jti_cache_ttl,
        max_size=config.jti_cache_max_size,
        max_per_key=config.jti_cache_max_per_key,
    )

    def check(proof: str) -> object:
        result = validate_proof_with_replay_and_nonce(
            dpop_proof=proof,
            http_method="GET",
            http_uri=URL,
            access_token=TOKEN,
            config=config,
            replay_cache=replay,
            nonce_manager=nonces,
        )
        if result.is_err:
            raise SystemExit(f"proof refused: {result.error.message}")
        return result

    return check


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="proofs per measurement")
    count = parser.parse_args().count

    config = DPoPConfig()
    nonces = SignedNonces(secrets.token_urlsafe(32), lifetime=config.nonce_lifetime)

    def proof_of(client: DPoPClient) -> str:
        return client.create_proof("GET", URL, access_token=TOKEN, nonce=nonces.generate())

    client = DPoPClient("ES256")
    one_key = [proof_of(client) for _ in range(count)]
    new_keys = [proof_of(DPoPClient("ES256")) for _ in range(count)]
    public_key: Any = ECAlgorithm.from_jwk(json.dumps(client.jwk))

    def bare(proof: str) -> object:
        return jwt.decode(proof, public_key, algorithms=["ES256"], options={"verify_iat": False})

    baseline, same, fresh = _rates(
        count,
        [(bare, one_key), (_flow(config, nonces), one_key), (_flow(config, nonces), new_keys)],
    )

    print(f"proofs per measurement: {count}")
    print(f"bare PyJWT ES256 check:        {baseline:9,.0f} proofs/s  ratio 1.00")
    print(f"flow, one client key:          {same:9,.0f} proofs/s  ratio {same / baseline:.2f}")
    print(f"flow, a new key every proof:   {fresh:9,.0f} proofs/s  ratio {fresh / baseline:.2f}")


if __name__ == "__main__":
    main()
