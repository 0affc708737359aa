"""The environment the examples read: the module's database, settings made for the run and the
Stack Auth stand-in."""

from __future__ import annotations

import secrets
from collections.abc import Iterator

import pytest

from kavex.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from tests.conftest import TestDatabase, at_the_stored_password_cost
from tests.providers.native.conftest import native_database
from tests.support import postgres
from tests.support.asgi_server import serve
from tests.support.stackauth_standin import StackAuthStandIn

__all__ = ["native_database"]  # the fixture, used from the native tests

SECRET_KEY = secrets.token_urlsafe(32)
# The keys of the documented setup, but the database URL: AES-256-GCM for stored secrets.
EXAMPLE_SETTINGS = {
    "KAVEX_SECRET_KEY": SECRET_KEY,
    "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM": "aes-256-gcm",
    "KAVEX_CRYPTO_ENCRYPTION_KEYS": f"1:{AesGcmEncryption.generate_key()}",
}


@pytest.fixture(scope="module", autouse=True)
def _stored_password_cost() -> Iterator[None]:
    """The examples serve as a service does: their logins hash at the store's own cost, which
    their bounds on hashing threads and waiting logins are measured against."""
    with at_the_stored_password_cost():
        yield


@pytest.fixture
def example_env(native_database: TestDatabase, monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """The variables of the documented setup, on the module's database; cheap bcrypt rounds."""
    monkeypatch.setenv("KAVEX_DATABASE_URL", native_database.async_url)
    for name, value in EXAMPLE_SETTINGS.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("KAVEX_CRYPTO_BCRYPT_ROUNDS", "4")
    yield


@pytest.fixture(scope="module")
def stackauth_standin() -> Iterator[tuple[StackAuthStandIn, str]]:
    """The Stack Auth stand-in on a loopback port, and its base URL."""
    app = StackAuthStandIn()
    with serve(app) as base_url:
        yield app, base_url


@pytest.fixture(scope="module")
def own_server() -> Iterator[postgres.Server]:
    """A private cluster for the module, which the tests may restart or misconfigure."""
    server = postgres.acquire_own()
    try:
        yield server
    finally:
        server.stop()
