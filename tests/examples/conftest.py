"""The environment the examples read: the module's database, settings made for the run and the
Stack Auth stand-in."""

from __future__ import annotations

import secrets
from collections.abc import Iterator

import pytest
from cryptography.fernet import Fernet

from tests.conftest import TestDatabase
from tests.providers.native.conftest import native_database
from tests.support.asgi_server import serve
from tests.support.stackauth_standin import StackAuthStandIn

__all__ = ["native_database"]  # the fixture, used from the native tests

SECRET_KEY = secrets.token_urlsafe(32)
ENCRYPTION_KEY = Fernet.generate_key().decode()


@pytest.fixture
def example_env(native_database: TestDatabase, monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """The variables of the README's setup, on the module's database; cheap bcrypt rounds."""
    monkeypatch.setenv("KAVEX_DATABASE_URL", native_database.async_url)
    monkeypatch.setenv("KAVEX_SECRET_KEY", SECRET_KEY)
    monkeypatch.setenv("KAVEX_ENCRYPTION_KEY", ENCRYPTION_KEY)
    monkeypatch.setenv("KAVEX_CRYPTO_BCRYPT_ROUNDS", "4")
    yield


@pytest.fixture(scope="module")
def stackauth_standin() -> Iterator[tuple[StackAuthStandIn, str]]:
    """The Stack Auth stand-in on a loopback port, and its base URL."""
    app = StackAuthStandIn()
    with serve(app) as base_url:
        yield app, base_url
