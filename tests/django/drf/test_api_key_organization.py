"""A key serves only the request's organisation, on every Django road alike: the view
decorator, the REST framework's key authentication and ``HasAPIKeyScope`` behind the
middleware; on the native store, through Django's test client."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from django.test import Client

from kavex.core.crypto_config import CryptoConfig
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from kavex.providers.native import NativeApiKeyProvider
from kavex.providers.native.config import NativeConfig
from tests.conftest import TestDatabase
from tests.providers.native.conftest import TEST_ENCRYPTION_KEY, TEST_SECRET_KEY
from tests.support.native_store import add_organization


@dataclass
class Keys:
    gateway: IAMGateway
    home: str
    other: str
    plain: dict[str, str]


async def _open(database: TestDatabase) -> Keys:
    provider = NativeApiKeyProvider(
        NativeConfig(
            database_url=database.async_url,
            secret_key=TEST_SECRET_KEY,
            encryption_key=TEST_ENCRYPTION_KEY,
            crypto_config=CryptoConfig(bcrypt_rounds=4),
        )
    )
    gateway = IAMGateway(api_key_provider=provider)
    await gateway.initialize()
    home, other = await add_organization(provider), await add_organization(provider)
    plain = {}
    for org in (home, other):
        _, plain[org] = await provider.create_api_key(
            "reports", ApiKeyTier.ORGANIZATION, organization_id=org, scopes=["reports:read"]
        )
    return Keys(gateway, home, other, plain)


@pytest.fixture(scope="module")
def bridged(native_database: TestDatabase) -> Iterator[Keys]:
    """Keys of two organisations, the store living on the sync bridge's loop, as under WSGI."""
    keys = run_sync(_open(native_database))
    try:
        yield keys
    finally:
        run_sync(keys.gateway.close())


@pytest.fixture
def keys(bridged: Keys) -> Keys:
    set_iam_gateway(bridged.gateway)
    return bridged


@pytest.mark.parametrize(
    "path", ["/keys/reports/", "/keys/api/reports/", "/keys/api/reports-by-middleware/"]
)
def test_a_key_serves_only_the_organisation_of_the_request(keys: Keys, path: str) -> None:
    client = Client()

    def call(key_org: str, request_org: str) -> Any:
        headers = {"X-API-Key": keys.plain[key_org], "X-Organization-ID": request_org}
        return client.get(path, headers=headers)

    for org in (keys.home, keys.other):
        assert call(org, org).status_code == 200
    for key_org, request_org in ((keys.other, keys.home), (keys.home, keys.other)):
        refused = call(key_org, request_org)
        assert refused.status_code == 403
        body = refused.json()
        message = body.get("message", body.get("detail"))
        assert message == f"API key is not valid for organization '{request_org}'"
