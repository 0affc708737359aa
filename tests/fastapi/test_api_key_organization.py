"""The module-level API key guards over real HTTP on the native store: a key serves only the
request's organisation (its ``organization_id``, else the registered default)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from typing import Any

import httpx
import pytest
from fastapi import FastAPI

from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.fastapi import (
    require_any_api_key_scope,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_organization_key,
)
from kavex.providers.native import NativeApiKeyProvider
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import guarded_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_store import add_organization

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

ORG_KEY = ApiKeyTier.ORGANIZATION
GUARDS: dict[str, Callable[[], Any]] = {
    "scope": lambda: require_api_key_scope("docs:read"),
    "any-scope": lambda: require_any_api_key_scope("docs:read", "docs:write"),
    "tier": lambda: require_api_key_tier(ORG_KEY),
    "tiers": lambda: require_api_key_tiers(ORG_KEY, ApiKeyTier.PERSONAL),
    "organization-key": lambda: require_organization_key(["docs:read"]),
    "key": lambda: require_api_key(scopes=["docs:read"]),
}


async def _seed(config: NativeConfig) -> tuple[str, str, dict[str, str]]:
    """Two organisations and a docs key of each: the ids and the keys by organisation."""
    provider = NativeApiKeyProvider(config)
    try:
        await provider.initialize()
        home, other = await add_organization(provider), await add_organization(provider)
        keys = {}
        for org in (home, other):
            _, keys[org] = await provider.create_api_key(
                "docs", ORG_KEY, organization_id=org, scopes=["docs:read"]
            )
        return home, other, keys
    finally:
        await provider.close()


def _app(config: NativeConfig, default_organization_id: str) -> FastAPI:
    def build() -> tuple[IAMGateway, Any]:
        provider = NativeApiKeyProvider(config)
        return IAMGateway(api_key_provider=provider), provider

    return guarded_app(build, default_organization_id, GUARDS)


@pytest.fixture
def keyed(
    native_config: Callable[..., NativeConfig],
) -> Iterator[tuple[httpx.Client, str, str, dict[str, str]]]:
    config = native_config()
    home, other, keys = asyncio.run(_seed(config))
    with serve(_app(config, home), lifespan="on") as url, httpx.Client(base_url=url) as client:
        yield client, home, other, keys


@pytest.mark.parametrize("guard", list(GUARDS))
def test_a_key_serves_only_the_organisation_of_the_request(
    keyed: tuple[httpx.Client, str, str, dict[str, str]], guard: str
) -> None:
    client, home, other, keys = keyed

    def call(key_org: str, **params: str) -> httpx.Response:
        return client.get(f"/{guard}", headers={"X-API-Key": keys[key_org]}, params=params)

    assert call(home).status_code == 200
    assert call(other, organization_id=other).status_code == 200
    for key_org, request_org, params in (
        (other, home, {}),
        (home, other, {"organization_id": other}),
    ):
        refused = call(key_org, **params)
        assert (refused.status_code, refused.json()) == (
            403,
            {"detail": f"API key is not valid for organization '{request_org}'"},
        )
        assert keys[key_org] not in refused.text
