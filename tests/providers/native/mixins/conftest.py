"""Fixtures of the native capabilities' tests: bootstrapped providers and organisations."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.providers.native.mixins.user_store import NativeUserStoreMixin
from tests.support.native_owners import Owners, new_owners
from tests.support.native_store import add_organization


@pytest.fixture
async def store(make_native_provider: Any) -> Any:
    """A provider of the base and the user store, its schema brought up and seeded."""
    provider = make_native_provider(NativeUserStoreMixin)
    await provider.initialize()
    return provider


@pytest.fixture
async def org(store: Any) -> str:
    """A new organisation of its own for the test."""
    return await add_organization(store)


@pytest.fixture
async def other_org(store: Any) -> str:
    """A second new organisation."""
    return await add_organization(store)


@pytest.fixture
async def native(make_native_provider: Any) -> Any:
    """A provider of the base, password login, sessions and the user store, bootstrapped."""
    from kavex.providers.native.mixins.auth import NativeAuthMixin
    from kavex.providers.native.mixins.session import NativeSessionMixin

    provider = make_native_provider(NativeAuthMixin, NativeSessionMixin, NativeUserStoreMixin)
    await provider.initialize()
    return provider


@pytest.fixture
async def owners(provider: Any) -> Owners:
    """Two fresh organisations and a user of the first, made through the module's ``provider``."""
    return await new_owners(provider)
