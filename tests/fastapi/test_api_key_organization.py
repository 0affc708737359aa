"""The API key guards over real HTTP on the native store: a key serves only the request's
organisation (its ``organization_id``, else the registered default), whether a bearer key at
the module-level guards or a key bound to a client key at the DPoP dependency."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from fastapi import Depends, FastAPI

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier, KeyBindingMode
from kavex.core.types.dpop import DPoPConfig
from kavex.fastapi import (
    get_api_key_identity_with_dpop,
    require_any_api_key_scope,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_organization_key,
)
from kavex.providers.dpop.standalone import StandaloneDPoPProvider
from kavex.providers.native import NativeApiKeyProvider
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import guarded_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_store import add_organization, sql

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


# The client key that the bound keys are bound to.
HOLDER = DPoPClient()


async def _seed(
    config: NativeConfig,
) -> tuple[str, str, dict[str, str], dict[str, str]]:
    """Two organisations with a docs key of each, bearer and bound to ``HOLDER``: the ids and
    the keys of each kind by organisation."""
    provider = NativeApiKeyProvider(config)
    try:
        await provider.initialize()
        home, other = await add_organization(provider), await add_organization(provider)
        keys, bound = {}, {}
        for org in (home, other):
            _, keys[org] = await provider.create_api_key(
                "docs", ORG_KEY, organization_id=org, scopes=["docs:read"]
            )
            _, bound[org] = await provider.create_api_key(
                "bound docs",
                ORG_KEY,
                organization_id=org,
                binding_mode=KeyBindingMode.DPOP,
                bound_jkt=HOLDER.jwk_thumbprint,
            )
        return home, other, keys, bound
    finally:
        await provider.close()


def _app(config: NativeConfig, default_organization_id: str) -> FastAPI:
    def build() -> tuple[IAMGateway, Any]:
        provider = NativeApiKeyProvider(config)
        dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
        return IAMGateway(api_key_provider=provider, dpop_provider=dpop), provider

    app = guarded_app(build, default_organization_id, GUARDS)

    @app.get("/proven")
    async def proven(
        identity: ApiKeyIdentity = Depends(get_api_key_identity_with_dpop),
    ) -> dict[str, str | None]:
        return {"organization_id": identity.organization_id}

    return app


@dataclass
class Keyed:
    client: httpx.Client
    config: NativeConfig
    home: str
    other: str
    keys: dict[str, str]
    bound: dict[str, str]

    def proven(self, key: str, **params: str) -> httpx.Response:
        """A call of the DPoP dependency's route with ``key`` and a proof of ``HOLDER``."""
        url = httpx.URL(f"{self.client.base_url}/proven", params=params)
        proof = HOLDER.create_proof("GET", str(url), access_token=key)
        return self.client.get(url, headers={"X-API-Key": key, "DPoP": proof})


@pytest.fixture
def keyed(native_config: Callable[..., NativeConfig]) -> Iterator[Keyed]:
    config = native_config()
    home, other, keys, bound = asyncio.run(_seed(config))
    with serve(_app(config, home), lifespan="on") as url, httpx.Client(base_url=url) as client:
        yield Keyed(client, config, home, other, keys, bound)


def _refusal(request_org: str) -> tuple[int, dict[str, str]]:
    return 403, {"detail": f"API key is not valid for organization '{request_org}'"}


@pytest.mark.parametrize("guard", list(GUARDS))
def test_a_key_serves_only_the_organisation_of_the_request(keyed: Keyed, guard: str) -> None:
    client, home, other, keys = keyed.client, keyed.home, keyed.other, keyed.keys

    def call(key_org: str, **params: str) -> httpx.Response:
        return client.get(f"/{guard}", headers={"X-API-Key": keys[key_org]}, params=params)

    assert call(home).status_code == 200
    assert call(other, organization_id=other).status_code == 200
    for key_org, request_org, params in (
        (other, home, {}),
        (home, other, {"organization_id": other}),
    ):
        refused = call(key_org, **params)
        assert (refused.status_code, refused.json()) == _refusal(request_org)
        assert keys[key_org] not in refused.text


@pytest.mark.parametrize("kind", ["bound", "bearer"])
def test_a_key_proven_with_dpop_serves_only_the_organisation_of_the_request(
    keyed: Keyed, kind: str
) -> None:
    home, other = keyed.home, keyed.other
    keys = keyed.bound if kind == "bound" else keyed.keys

    def call(key_org: str, **params: str) -> httpx.Response:
        return keyed.proven(keys[key_org], **params)

    for key_org, params in ((home, {}), (other, {"organization_id": other})):
        admitted = call(key_org, **params)
        assert (admitted.status_code, admitted.json()) == (200, {"organization_id": key_org})
    for key_org, request_org, params in (
        (other, home, {}),
        (other, home, {"organization_id": home}),
        (home, other, {"organization_id": other}),
    ):
        refused = call(key_org, **params)
        assert (refused.status_code, refused.json()) == _refusal(request_org)
        assert keys[key_org] not in refused.text


async def _set_active(config: NativeConfig, organization_id: str, active: bool) -> None:
    provider = NativeApiKeyProvider(config)
    try:
        await sql(
            provider,
            "UPDATE organizations SET is_active = :active WHERE id = :id",
            active=active,
            id=organization_id,
        )
    finally:
        await provider.close()


def test_the_keys_of_an_inactive_organisation_are_refused_saying_so(keyed: Keyed) -> None:
    home = keyed.home
    calls: list[Callable[[], httpx.Response]] = [
        lambda: keyed.client.get("/key", headers={"X-API-Key": keyed.keys[home]}),
        lambda: keyed.proven(keyed.bound[home]),
    ]
    asyncio.run(_set_active(keyed.config, home, False))
    for call in calls:
        refused = call()
        assert refused.status_code == 401
        assert refused.json()["detail"].startswith(f"Organization '{home}' is inactive")
    asyncio.run(_set_active(keyed.config, home, True))
    assert [call().status_code for call in calls] == [200, 200]
