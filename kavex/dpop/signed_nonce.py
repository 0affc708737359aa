"""Server nonces (RFC 9449 section 8) that keep no state: each is its issue time with a MAC.

A nonce is the issue time in whole Unix seconds, eight bytes, and the first sixteen bytes of
an HMAC-SHA256 over them under a key derived (HKDF-SHA256) from the deployment's secret, all
base64url without padding. Checking one needs the key alone: nothing is kept per nonce, so a
client that asks for nonces as fast as it can makes the server hold nothing, and every process
given the same secret accepts the nonces of the others. A nonce serves any number of proofs of
any client for ``lifetime`` seconds from its issue; a nonce dated up to ``leeway`` seconds
ahead (another host's clock) is taken too. Without a secret the key is drawn at random for this
object, whose nonces then no other object accepts.
"""

from __future__ import annotations

import base64
import hashlib
import hmac
import re
import secrets
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

__all__ = ["SignedNonces"]

_INFO = b"kavex dpop server nonce v1"
_TIME_BYTES = 8
_MAC_BYTES = 16
# The 32 base64url characters of the 24 bytes, which need no padding: the one spelling issued.
_NONCE_FORM = re.compile(r"[A-Za-z0-9_-]{32}")


def _nonce_key(secret: str | None) -> bytes:
    if secret is None:
        return secrets.token_bytes(32)
    derive = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=_INFO)
    return derive.derive(secret.encode("utf-8", "surrogatepass"))


class SignedNonces:
    """Issues and checks nonces under one key; safe under threads (it holds no state)."""

    def __init__(self, secret: str | None, lifetime: int, leeway: int = 0) -> None:
        self.lifetime = lifetime
        self.leeway = leeway
        self._key = _nonce_key(secret)

    def _mac(self, issued: bytes) -> bytes:
        return hmac.new(self._key, issued, hashlib.sha256).digest()[:_MAC_BYTES]

    def generate(self) -> str:
        """A nonce issued now."""
        issued = int(time.time()).to_bytes(_TIME_BYTES, "big")
        return base64.urlsafe_b64encode(issued + self._mac(issued)).rstrip(b"=").decode("ascii")

    def age(self, nonce: object) -> int | None:
        """Seconds since ``nonce`` was issued when it is one of this key's and still good
        (negative for one dated ahead within ``leeway``); None for anything else."""
        # The standard alphabet's "+" and "/" would decode to the same bytes: a spelling
        # never issued is no nonce.
        if not isinstance(nonce, str) or _NONCE_FORM.fullmatch(nonce) is None:
            return None
        raw = base64.urlsafe_b64decode(nonce)
        issued, mac = raw[:_TIME_BYTES], raw[_TIME_BYTES:]
        if len(mac) != _MAC_BYTES or not hmac.compare_digest(mac, self._mac(issued)):
            return None
        age = int(time.time()) - int.from_bytes(issued, "big")
        if not -self.leeway <= age <= self.lifetime:
            return None
        return age

    def validate(self, nonce: object) -> bool:
        """Whether ``nonce`` was issued under this key within its lifetime; it stays good
        for later proofs until then."""
        return self.age(nonce) is not None

    def renewal(self, nonce: object) -> str | None:
        """A fresh nonce once ``nonce`` is past half its life (or no good nonce at all),
        so that a client signs its next proofs with one that will not run out under it;
        None while ``nonce`` has more than half its life ahead."""
        age = self.age(nonce)
        if age is not None and age * 2 <= self.lifetime:
            return None
        return self.generate()
