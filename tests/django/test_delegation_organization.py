"""A delegation token serves only the request's organisation on every Django agent road alike
(the agent middleware with the view decorators and mixins, the REST framework's agent
authentication with ``HasAgentScope``), as an API key does: the test project served by
uvicorn (ASGI) over the native store."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import httpx
import pytest
from django.core.asgi import get_asgi_application

from kavex.core.gateway import IAMGateway
from kavex.django.conf import set_iam_gateway
from kavex.django.utils import run_sync
from kavex.providers.native.config import NativeConfig
from tests.django.guarded import AGENT_GUARDED
from tests.providers.native.conftest import native_config
from tests.support.asgi_server import serve
from tests.support.native_chains import Chains, native_gateway, seed_chains

__all__ = ["native_config"]  # a fixture used from the native tests


@pytest.fixture
def served(native_config: Callable[..., NativeConfig]) -> Iterator[tuple[httpx.Client, Chains]]:
    """The project under uvicorn, its gateway's store living on the bridge loop."""
    config = native_config()
    chains = run_sync(seed_chains(config))
    gateway: IAMGateway = native_gateway(config)
    run_sync(gateway.initialize())
    set_iam_gateway(gateway)
    try:
        with serve(get_asgi_application()) as url, httpx.Client(base_url=url) as client:
            yield client, chains
    finally:
        run_sync(gateway.close())


@pytest.mark.parametrize("path", AGENT_GUARDED)
def test_a_delegation_serves_only_the_organisation_of_the_request(
    served: tuple[httpx.Client, Chains], path: str
) -> None:
    client, chains = served

    def call(chain_org: str, request_org: str) -> httpx.Response:
        headers = {"X-Delegation-Token": chains.tokens[chain_org], "X-Organization-ID": request_org}
        return client.get(path, headers=headers)

    for org in (chains.home, chains.other):
        assert call(org, org).status_code == 200
    for chain_org, request_org in ((chains.other, chains.home), (chains.home, chains.other)):
        refused = call(chain_org, request_org)
        assert refused.status_code == 403
        body = refused.json()
        assert body.get("message", body.get("detail")) == (
            f"Delegation token is not valid for organization '{request_org}': its chain "
            "belongs to another organisation"
        )
