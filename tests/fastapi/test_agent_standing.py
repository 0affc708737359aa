"""The agent scope guard over real HTTP on the native store: an agent holds only what its
ceiling of now covers, and acts only while its sponsor stands behind it."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from typing import Any

import httpx
import pytest

from kavex.core.gateway import IAMGateway
from kavex.fastapi import require_agent_scope
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import guarded_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_chains import (
    Sponsored,
    native_gateway,
    seed_sponsored,
    set_ceiling,
    set_user_active,
)

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

GUARDS: dict[str, Callable[[], Any]] = {
    "read": lambda: require_agent_scope("docs:read"),
    "write": lambda: require_agent_scope("docs:write"),
}


@pytest.fixture
def served(
    native_config: Callable[..., NativeConfig],
) -> Iterator[tuple[Callable[[str], httpx.Response], NativeConfig, Sponsored]]:
    config = native_config()
    seeded = asyncio.run(seed_sponsored(config))

    def build() -> tuple[IAMGateway, Any]:
        gateway = native_gateway(config)
        return gateway, gateway.agent_provider

    app = guarded_app(build, seeded.organization, GUARDS)
    with serve(app, lifespan="on") as url, httpx.Client(base_url=url) as client:

        def call(guard: str) -> httpx.Response:
            return client.get(f"/{guard}", headers={"X-Delegation-Token": seeded.token})

        yield call, config, seeded


def test_the_guard_admits_only_what_the_ceiling_of_now_covers(
    served: tuple[Callable[[str], httpx.Response], NativeConfig, Sponsored],
) -> None:
    call, config, seeded = served
    assert [call(guard).status_code for guard in ("read", "write")] == [200, 200]

    asyncio.run(set_ceiling(config, seeded.agent, ["docs:read"]))
    refused = call("write")
    assert (refused.status_code, refused.json()) == (
        403,
        {"detail": "Agent scope 'docs:write' required. Effective scopes: {'docs:read'}"},
    )
    assert call("read").status_code == 200
    asyncio.run(set_ceiling(config, seeded.agent, ["docs:*"]))
    assert call("write").status_code == 200


def test_the_guard_admits_an_agent_only_while_its_sponsor_stands(
    served: tuple[Callable[[str], httpx.Response], NativeConfig, Sponsored],
) -> None:
    call, config, seeded = served
    assert call("read").status_code == 200

    asyncio.run(set_user_active(config, seeded.owner, False))
    refused = call("read")
    assert refused.status_code == 401
    assert refused.json()["detail"].startswith(
        f"Agent '{seeded.agent}' may not act: its sponsor '{seeded.owner}' no longer stands "
        "behind it"
    )
    asyncio.run(set_user_active(config, seeded.owner, True))
    assert call("read").status_code == 200
