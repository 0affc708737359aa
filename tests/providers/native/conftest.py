"""Native providers for tests: a configuration and base-backed providers on the module's database.

The module's database runs in a time zone far from UTC, so a time that skips the UTC
conversion shows up as hours off. Typical use in a capability's tests::

    async def test_something(make_native_provider):
        provider = make_native_provider(NativeUserStoreMixin, token_expiry_hours=2)
        await provider.initialize()  # or let the first operation bootstrap it
        ...

Every provider made by the factory is closed after the test.
"""

from __future__ import annotations

import secrets
from collections.abc import AsyncIterator, Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest
from cryptography.fernet import Fernet

from kavex.core.crypto_config import CryptoConfig
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.mixins.base import NativeBaseMixin
from tests.conftest import TestDatabase, drop_database, make_database, utf8_locale
from tests.support import postgres
from tests.support.native_migrations import connect

# UTC+14: the farthest zone from UTC there is.
FAR_FROM_UTC = "Pacific/Kiritimati"

TEST_SECRET_KEY = secrets.token_urlsafe(32)
TEST_ENCRYPTION_KEY = Fernet.generate_key().decode()


# The C collation, then a UTF-8 locale of the server's: for rules that must not follow the locale.
COLLATIONS = ["C", "UTF-8"]


@contextmanager
def collated(server: postgres.Server, collation: str) -> Iterator[TestDatabase]:
    """A fresh, empty database under one of ``COLLATIONS``, dropped afterwards; the test is
    skipped where the server has no UTF-8 locale that folds beyond ASCII."""
    locale = "C" if collation == "C" else utf8_locale(server)
    if locale is None:
        pytest.skip("the server has no UTF-8 locale whose lower() folds beyond ASCII")
    db = make_database(server, locale=locale)
    try:
        yield db
    finally:
        drop_database(server, db)


@pytest.fixture(scope="module", params=COLLATIONS)
def collated_database(
    request: pytest.FixtureRequest, pg_server: postgres.Server
) -> Iterator[TestDatabase]:
    """The module's database under each of ``COLLATIONS`` in turn; a module runs on it by
    naming it as its ``database``."""
    with collated(pg_server, request.param) as db:
        yield db


@pytest.fixture(scope="module")
def native_database(database: TestDatabase) -> TestDatabase:
    """The module's fresh, empty database, its default time zone set far from UTC."""
    with connect(database.sync_url) as conn, conn.cursor() as cur:
        cur.execute(f"ALTER DATABASE \"{database.name}\" SET timezone TO '{FAR_FROM_UTC}'")
    return database


@pytest.fixture
def native_config(native_database: TestDatabase) -> Callable[..., NativeConfig]:
    """``native_config(**settings)``: a production-valid configuration on the module's database.

    It carries a random signing key, a legacy Fernet key and cheap bcrypt rounds; any setting
    can be overridden.
    """

    def make(**settings: Any) -> NativeConfig:
        values: dict[str, Any] = {
            "database_url": native_database.async_url,
            "secret_key": TEST_SECRET_KEY,
            "encryption_key": TEST_ENCRYPTION_KEY,
            "crypto_config": CryptoConfig(bcrypt_rounds=4),
        }
        values.update(settings)
        return NativeConfig(**values)

    return make


class _Providers:
    """The providers a test builds on the module's database, to be closed after it."""

    def __init__(self, native_config: Callable[..., NativeConfig]) -> None:
        self._native_config = native_config
        self._made: list[NativeBaseMixin] = []

    def build(
        self, cls: type[Any], *args: Any, settings: dict[str, Any] | None = None, **kwargs: Any
    ) -> Any:
        provider = cls(self._native_config(**(settings or {})), *args, **kwargs)
        self._made.append(provider)
        return provider

    async def close(self) -> None:
        for provider in self._made:
            await provider.close()


@pytest.fixture
async def native_provider_of(
    native_config: Callable[..., NativeConfig],
) -> AsyncIterator[Callable[..., Any]]:
    """``native_provider_of(cls, *args, settings={...}, **kwargs)``: a ``cls`` built from the
    configuration with ``settings`` and the further constructor arguments; closed after the
    test."""
    providers = _Providers(native_config)
    try:
        yield providers.build
    finally:
        await providers.close()


@pytest.fixture
async def make_native_provider(
    native_config: Callable[..., NativeConfig],
) -> AsyncIterator[Callable[..., Any]]:
    """``make_native_provider(*mixins, **settings)``: a provider of the base and ``mixins``.

    Nothing is connected or migrated until it is initialized or first used; every provider
    made is closed after the test.
    """
    providers = _Providers(native_config)

    def make(*mixins: type, **settings: Any) -> Any:
        cls = type("TestNativeProvider", (NativeBaseMixin, *mixins), {})
        return providers.build(cls, settings=settings)

    try:
        yield make
    finally:
        await providers.close()
