"""A bounded cache of imported sender keys, so that a client's proofs import its key once.

A key is looked up by the values of its JWK's required members (the input of its RFC 7638
thumbprint), which alone determine the public key: two JWKs that differ only in other
members (`kid`, `alg`, `use`) are the same key, and any other key has other members.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from typing import NamedTuple

from cryptography.hazmat.primitives.asymmetric.ec import EllipticCurvePublicKey
from cryptography.hazmat.primitives.asymmetric.rsa import RSAPublicKey

__all__ = ["DEFAULT_MAX_KEYS", "PublicKey", "SenderKey", "SenderKeyCache"]

DEFAULT_MAX_KEYS = 1024

PublicKey = EllipticCurvePublicKey | RSAPublicKey


class SenderKey(NamedTuple):
    """A proof's public key, imported, with the thumbprint of its JWK."""

    public_key: PublicKey
    thumbprint: str


class SenderKeyCache:
    """Least recently used sender keys, at most ``max_size`` of them; safe under threads."""

    def __init__(self, max_size: int = DEFAULT_MAX_KEYS) -> None:
        self.max_size = max_size
        self._keys: OrderedDict[tuple[str, ...], SenderKey] = OrderedDict()
        self._lock = threading.Lock()

    def __len__(self) -> int:
        with self._lock:
            return len(self._keys)

    def get(self, members: tuple[str, ...]) -> SenderKey | None:
        with self._lock:
            key = self._keys.get(members)
            if key is not None:
                self._keys.move_to_end(members)
            return key

    def put(self, members: tuple[str, ...], key: SenderKey) -> None:
        with self._lock:
            self._keys[members] = key
            self._keys.move_to_end(members)
            while len(self._keys) > self.max_size:
                self._keys.popitem(last=False)
