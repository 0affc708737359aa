"""DPoP proofs checked per second by the shared proof flow, against a bare ES256 check.

The baseline verifies the same proofs with PyJWT alone (signature only); the flow adds the
header and claim checks, the thumbprint, a server nonce and the replay cache. Both run in
this process on the same proofs, so the ratio is what the flow costs over the signature.

    .venv/bin/python bench/dpop.py [--count N]
"""

from __future__ import annotations

import argparse
import json
import time
from typing import Any

import jwt
from jwt.algorithms import ECAlgorithm

from kavex.client import DPoPClient
from kavex.core.types.dpop import DPoPConfig
from kavex.dpop import NonceManager, ReplayCache, validate_proof_with_replay_and_nonce

URL = "https://api.example.com/resource"
TOKEN = "bench-access-token"


def _rate(count: int, seconds: float) -> float:
    return count / seconds if seconds > 0 else float("inf")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=2000, help="proofs per measurement")
    count = parser.parse_args().count

    client = DPoPClient("ES256")
    config = DPoPConfig()
    nonces = NonceManager(lifetime=config.nonce_lifetime)
    replay = ReplayCache(ttl=config.jti_cache_ttl)
    proofs = [
        client.create_proof("GET", URL, access_token=TOKEN, nonce=nonces.generate())
        for _ in range(count)
    ]
    public_key: Any = ECAlgorithm.from_jwk(json.dumps(client.jwk))

    start = time.perf_counter()
    for proof in proofs:
        jwt.decode(proof, public_key, algorithms=["ES256"], options={"verify_iat": False})
    baseline = _rate(count, time.perf_counter() - start)

    start = time.perf_counter()
    for proof in proofs:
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
    flow = _rate(count, time.perf_counter() - start)

    print(f"proofs: {count}")
    print(f"baseline, PyJWT ES256 signature check: {baseline:,.0f} proofs/s")
    print(f"shared DPoP proof flow:                {flow:,.0f} proofs/s")
    print(f"flow / baseline:                       {flow / baseline:.2f}")


if __name__ == "__main__":
    main()
