"""Real keys and hand-built DPoP proofs for the DPoP tests, plus a settable clock."""

from __future__ import annotations

import base64
import json
import threading
import time
import uuid
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from hypothesis import settings
from jwt.algorithms import ECAlgorithm, RSAAlgorithm

URL = "https://api.example.com/resource"

_EC_CURVES = {"ES256": ec.SECP256R1, "ES384": ec.SECP384R1, "ES512": ec.SECP521R1}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64json(value: Any) -> str:
    return b64url(json.dumps(value).encode())


class ProofKey:
    """A key pair that signs compact JWS with any header and claims it is given."""

    def __init__(self, alg: str = "ES256") -> None:
        self.alg = alg
        if alg in _EC_CURVES:
            self.private_key: Any = ec.generate_private_key(_EC_CURVES[alg]())
            self.jwk: dict[str, Any] = json.loads(ECAlgorithm.to_jwk(self.private_key.public_key()))
        else:
            self.private_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            self.jwk = json.loads(RSAAlgorithm.to_jwk(self.private_key.public_key()))

    def header(self, **overrides: Any) -> dict[str, Any]:
        header = {"typ": "dpop+jwt", "alg": self.alg, "jwk": dict(self.jwk)}
        header.update(overrides)
        return header

    def sign(
        self, claims: dict[str, Any], header: dict[str, Any] | None = None, *, drop: tuple = ()
    ) -> str:
        """Sign with this key under ``self.alg``, whatever the header says; ``drop`` names
        header members to leave out."""
        header = dict(self.header() if header is None else header)
        for name in drop:
            header.pop(name, None)
        signing_input = f"{b64json(header)}.{b64json(claims)}"
        algorithm = jwt.get_algorithm_by_name(self.alg)
        signature = algorithm.sign(signing_input.encode(), self.private_key)
        return f"{signing_input}.{b64url(signature)}"

    def proof(self, method: str = "GET", url: str = URL, **claims: Any) -> str:
        return self.sign(proof_claims(method, url, **claims))


def proof_claims(method: str = "GET", url: str = URL, **overrides: Any) -> dict[str, Any]:
    claims: dict[str, Any] = {
        "jti": str(uuid.uuid4()),
        "htm": method,
        "htu": url,
        "iat": int(time.time()),
    }
    claims.update(overrides)
    return {name: value for name, value in claims.items() if value is not DROP}


DROP: Any = object()
"""A claim value that leaves the claim out of ``proof_claims``."""


@dataclass
class FakeClock:
    """Stands in for the ``time`` module of a DPoP module: both clocks move together."""

    now: float = field(default_factory=lambda: float(int(time.time())))
    _mono_offset: float = -1_000_000.0

    def time(self) -> float:
        return self.now

    def monotonic(self) -> float:
        return self.now + self._mono_offset

    def advance(self, seconds: float) -> None:
        self.now += seconds


def race(attempt: Callable[[], bool], threads: int = 16) -> list[bool]:
    """Run ``attempt`` on several threads released at the same moment; their answers."""
    barrier = threading.Barrier(threads)
    answers: list[bool] = []

    def run() -> None:
        barrier.wait()
        answers.append(attempt())

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return answers


PROPERTIES = settings(derandomize=True, max_examples=300, deadline=None, database=None)
"""Property-based tests of DPoP input: the same fixed examples on every run."""
