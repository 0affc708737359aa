"""Helpers for the native API key tests: a counting hasher and raw rows."""

from __future__ import annotations

import hashlib
import hmac
import threading
from typing import Any

from sqlalchemy import select, update

from kavex.providers.native.crypto import ApiKeyHasher
from kavex.providers.native.models import ApiKeyModel


class SpyHasher(ApiKeyHasher):
    """A cheap salted-free hash that counts verifications and notes the threads they ran on.

    Its hashes are SHA-256 digests, so rows can be made in bulk without a slow hash each; the
    counts are what the tests assert, never a time.
    """

    def __init__(self) -> None:
        self.verifications = 0
        self.threads: set[int] = set()
        self._lock = threading.Lock()

    @staticmethod
    def digest(key: str) -> str:
        return "spy$" + hashlib.sha256(key.encode()).hexdigest()

    def hash(self, key: str) -> str:
        return self.digest(key)

    def verify(self, key: str, hashed: str) -> bool:
        with self._lock:
            self.verifications += 1
            self.threads.add(threading.get_ident())
        return hmac.compare_digest(self.digest(key).encode(), hashed.encode())

    @property
    def algorithm_name(self) -> str:
        return "spy"


async def row(provider: Any, key_id: str) -> ApiKeyModel:
    async with provider._session_factory() as session:
        model = await session.scalar(select(ApiKeyModel).where(ApiKeyModel.id == key_id))
        assert model is not None
        return model


async def set_columns(provider: Any, key_id: str, **values: Any) -> None:
    if not values:
        return
    async with provider._session_factory() as session:
        await session.execute(update(ApiKeyModel).where(ApiKeyModel.id == key_id).values(**values))
        await session.commit()
