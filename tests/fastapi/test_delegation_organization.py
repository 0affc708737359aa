"""The module-level agent guards over real HTTP on the native store: a delegation token serves
only the request's organisation (its ``organization_id``, else the registered default), as an
API key does."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from typing import Any

import httpx
import pytest
from fastapi import FastAPI

from kavex.core.gateway import IAMGateway
from kavex.fastapi import (
    get_current_agent,
    get_delegation_chain,
    get_delegation_token,
    require_agent_scope,
    require_delegation_chain,
    require_resource_constraint,
)
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import guarded_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_chains import Chains, native_gateway, seed_chains

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

GUARDS: dict[str, Callable[[], Any]] = {
    "scope": lambda: require_agent_scope("docs:read"),
    "chain": require_delegation_chain,
    "constraint": lambda: require_resource_constraint("project", "alpha"),
    "agent": lambda: get_current_agent,
    "token": lambda: get_delegation_token,
    "chain-of-token": lambda: get_delegation_chain,
}


def _app(config: NativeConfig, default_organization_id: str) -> FastAPI:
    def build() -> tuple[IAMGateway, Any]:
        gateway = native_gateway(config)
        return gateway, gateway.agent_provider

    return guarded_app(build, default_organization_id, GUARDS)


@pytest.fixture
def served(native_config: Callable[..., NativeConfig]) -> Iterator[tuple[httpx.Client, Chains]]:
    config = native_config()
    chains = asyncio.run(seed_chains(config))
    app = _app(config, chains.home)
    with serve(app, lifespan="on") as url, httpx.Client(base_url=url) as client:
        yield client, chains


@pytest.mark.parametrize("guard", list(GUARDS))
def test_a_delegation_serves_only_the_organisation_of_the_request(
    served: tuple[httpx.Client, Chains], guard: str
) -> None:
    client, chains = served

    def call(chain_org: str, **params: str) -> httpx.Response:
        headers = {"X-Delegation-Token": chains.tokens[chain_org]}
        return client.get(f"/{guard}", headers=headers, params=params)

    assert call(chains.home).status_code == 200
    assert call(chains.home, organization_id=chains.home).status_code == 200
    assert call(chains.other, organization_id=chains.other).status_code == 200
    for chain_org, request_org, params in (
        (chains.other, chains.home, {}),
        (chains.other, chains.home, {"organization_id": chains.home}),
        (chains.home, chains.other, {"organization_id": chains.other}),
    ):
        refused = call(chain_org, **params)
        assert (refused.status_code, refused.json()) == (
            403,
            {
                "detail": f"Delegation token is not valid for organization '{request_org}': "
                "its chain belongs to another organisation"
            },
        )
