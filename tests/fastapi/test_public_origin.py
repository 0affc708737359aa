"""The public origin a DPoP proof must name, over real HTTP behind no proxy: without the
setting the URL the server sees (and the client's ``Host``), with it the configured origin."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import httpx
import pytest
from fastapi import Depends, FastAPI

from kavex.client.dpop import DPoPClient
from kavex.core.gateway import IAMGateway
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.user import User
from kavex.fastapi import add_exception_handlers, get_current_user_with_dpop
from kavex.providers.dpop import StandaloneDPoPProvider
from tests.fastapi.helpers import ORG, run, user
from tests.support.asgi_server import serve
from tests.support.memory_providers import MemoryFullstackProvider

PUBLIC = "https://api.example.com"

app = FastAPI()
add_exception_handlers(app)


@app.get("/me")
async def me(found: User = Depends(get_current_user_with_dpop)) -> dict[str, str]:
    return {"id": found.id}


@dataclass
class Caller:
    url: str
    key: DPoPClient
    token: str
    user_id: str

    def call(self, proof_url: str, **headers: str) -> httpx.Response:
        proof = self.key.create_proof("GET", proof_url, access_token=self.token)
        headers = {"Authorization": f"DPoP {self.token}", "DPoP": proof, **headers}
        return httpx.get(f"{self.url}/me", headers=headers)


@pytest.fixture(scope="module")
def base_url() -> Iterator[str]:
    with serve(app) as url:
        yield url


@pytest.fixture
def caller(base_url: str) -> Iterator[Caller]:
    provider = MemoryFullstackProvider()
    app.state.iam_gateway = IAMGateway.from_fullstack_provider(
        provider, dpop_provider=StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    )
    app.state.default_organization_id = ORG
    key, someone = DPoPClient(), user()
    token = run(provider.create_session(someone, ORG, dpop_thumbprint=key.jwk_thumbprint))
    yield Caller(base_url, key, token.access_token, someone.id)
    for name in ("iam_gateway", "default_organization_id", "dpop_public_origin"):
        if hasattr(app.state, name):
            delattr(app.state, name)


def test_without_the_setting_the_proof_names_the_url_the_server_sees(caller: Caller) -> None:
    assert caller.call(f"{caller.url}/me").json() == {"id": caller.user_id}
    assert caller.call(f"{PUBLIC}/me").status_code == 401
    # Today's behaviour, which the setting exists to end: the client picks the origin.
    assert caller.call("http://chosen.example/me", Host="chosen.example").status_code == 200


@pytest.mark.parametrize("configured", [PUBLIC, f"{PUBLIC}/"])
def test_with_the_setting_the_proof_names_the_public_origin(
    caller: Caller, configured: str
) -> None:
    app.state.dpop_public_origin = configured
    assert caller.call(f"{PUBLIC}/me").json() == {"id": caller.user_id}
    refused = [
        caller.call(f"{caller.url}/me"),  # the server's own view
        caller.call("http://chosen.example/me", Host="chosen.example"),
        caller.call("https://api.example.com:8443/me"),
    ]
    assert [answer.status_code for answer in refused] == [401, 401, 401]


@pytest.mark.parametrize(
    "configured", ["https://api.example.com/v1", "api.example.com", "https://", 8443]
)
def test_a_setting_that_is_no_origin_is_a_configuration_error(
    caller: Caller, configured: object
) -> None:
    app.state.dpop_public_origin = configured
    answer = caller.call(f"{PUBLIC}/me")
    assert (answer.status_code, answer.json()) == (500, {"detail": "Server configuration error."})
