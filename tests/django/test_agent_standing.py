"""The REST framework's agent authentication with ``HasAgentScope`` (the test project served
by uvicorn over the native store): an agent holds only what its ceiling of now covers, and
acts only while its sponsor stands behind it."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import httpx
import pytest
from django.core.asgi import get_asgi_application

from kavex.core.gateway import IAMGateway
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from kavex.providers.native.config import NativeConfig
from tests.providers.native.conftest import native_config
from tests.support.asgi_server import serve
from tests.support.native_chains import (
    Sponsored,
    native_gateway,
    seed_sponsored,
    set_ceiling,
    set_user_active,
)

__all__ = ["native_config"]  # a fixture used from the native tests

# Behind HasAgentScope.with_scope("docs:read").
DOCS_API = "/agents/docs-api/"


@pytest.fixture
def served(
    native_config: Callable[..., NativeConfig],
) -> Iterator[tuple[Callable[[], httpx.Response], NativeConfig, Sponsored]]:
    """The project under uvicorn, its gateway's store living on the bridge loop."""
    config = native_config()
    seeded = run_sync(seed_sponsored(config))
    gateway: IAMGateway = native_gateway(config)
    run_sync(gateway.initialize())
    set_iam_gateway(gateway)
    headers = {"X-Delegation-Token": seeded.token, "X-Organization-ID": seeded.organization}
    try:
        with serve(get_asgi_application()) as url, httpx.Client(base_url=url) as client:
            yield (lambda: client.get(DOCS_API, headers=headers)), config, seeded
    finally:
        run_sync(gateway.close())


def test_the_scope_permission_admits_only_what_the_ceiling_of_now_covers(
    served: tuple[Callable[[], httpx.Response], NativeConfig, Sponsored],
) -> None:
    call, config, seeded = served
    assert call().status_code == 200
    run_sync(set_ceiling(config, seeded.agent, ["docs:write"]))
    assert call().status_code == 403
    run_sync(set_ceiling(config, seeded.agent, ["docs:*"]))
    assert call().status_code == 200


def test_the_agent_authentication_admits_an_agent_only_while_its_sponsor_stands(
    served: tuple[Callable[[], httpx.Response], NativeConfig, Sponsored],
) -> None:
    call, config, seeded = served
    assert call().status_code == 200
    run_sync(set_user_active(config, seeded.owner, False))
    refused = call()
    assert refused.status_code == 401
    body = refused.json()
    assert body.get("message", body.get("detail")).startswith(
        f"Agent '{seeded.agent}' may not act: its sponsor '{seeded.owner}' no longer stands "
        "behind it"
    )
    run_sync(set_user_active(config, seeded.owner, True))
    assert call().status_code == 200
