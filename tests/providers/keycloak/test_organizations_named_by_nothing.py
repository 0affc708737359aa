"""An organisation id or slug that names nothing (empty or blank), or that can name none (longer
than any credential carries), finds no organisation, on the Keycloak provider of the run's real
realm as on the native provider of a real PostgreSQL database: no record of no id is made up of
it. (One of the wrong type is the caller's error on
both, as the tables of wrong-typed calls hold.)"""

from __future__ import annotations

from collections.abc import AsyncIterator
from typing import Any

import pytest
from cryptography.fernet import Fernet

from kavex.core.credential_size import MAX_TOKEN_LENGTH
from kavex.core.crypto_config import CryptoConfig
from kavex.providers.keycloak import KeycloakProvider
from kavex.providers.native import NativeProvider
from kavex.providers.native.config import NativeConfig
from tests.conftest import TestDatabase

NOTHING: dict[str, Any] = {
    "empty": "",
    "a space": " ",
    "blank": " \t\n",
    "no-break space": "\u00a0",
    # Longer than any credential carries, or any user's attribute holds.
    "a million characters": "o" * 1_000_000,
}
LOOK_UPS = ["get_organization", "get_organization_by_slug"]


@pytest.fixture
async def native_provider(database: TestDatabase) -> AsyncIterator[NativeProvider]:
    provider = NativeProvider(
        NativeConfig(
            database_url=database.async_url,
            secret_key="organisations-named-by-nothing-0123456789",
            encryption_key=Fernet.generate_key().decode(),
            crypto_config=CryptoConfig(bcrypt_rounds=4),
        )
    )
    await provider.initialize()
    try:
        yield provider
    finally:
        await provider.close()


@pytest.fixture(params=["native", "keycloak"])
def provider(
    request: pytest.FixtureRequest, keycloak_provider: KeycloakProvider
) -> NativeProvider | KeycloakProvider:
    if request.param == "native":
        native: NativeProvider = request.getfixturevalue("native_provider")
        return native
    return keycloak_provider


@pytest.mark.parametrize("value", NOTHING.values(), ids=NOTHING.keys())
@pytest.mark.parametrize("look_up", LOOK_UPS)
async def test_an_organisation_named_by_nothing_is_not_found(
    provider: NativeProvider | KeycloakProvider, look_up: str, value: Any
) -> None:
    assert await getattr(provider, look_up)(value) is None


async def test_an_organisation_id_as_long_as_a_token_still_names_one(
    keycloak_provider: KeycloakProvider,
) -> None:
    longest = "o" * MAX_TOKEN_LENGTH
    found = await keycloak_provider.get_organization(longest)
    assert found is not None and found.id == found.name == longest
    assert await keycloak_provider.get_organization(longest + "o") is None
