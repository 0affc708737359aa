"""Django cache backends that behave as a project's production cache may: one that refuses
keys as Django's memcached backends do, and one whose server cannot be reached."""

from __future__ import annotations

from typing import Any

from django.core.cache.backends.base import BaseCache, InvalidCacheKey, memcache_key_warnings
from django.core.cache.backends.locmem import LocMemCache

__all__ = ["MemcachedKeyRules", "UnreachableCache"]


class MemcachedKeyRules(LocMemCache):
    """A local-memory cache that refuses, before storing or reading anything, every key that
    Django's memcached backends refuse (beyond 250 characters, a space, a control
    character), with their own rule and error."""

    def validate_key(self, key: str) -> None:
        for warning in memcache_key_warnings(key):
            raise InvalidCacheKey(warning)


class UnreachableCache(BaseCache):
    """A cache whose server never answers: every call fails as a client library's does."""

    def __init__(self, location: str, params: dict[str, Any]) -> None:
        super().__init__(params)

    def _unreachable(self, *args: Any, **kwargs: Any) -> Any:
        raise ConnectionRefusedError(111, "Connection refused")

    add = get = set = touch = delete = has_key = clear = _unreachable
