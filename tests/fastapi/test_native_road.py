"""The main road end to end on the native store, over real HTTP: a user created in the store
logs in, calls guarded routes with the session token, and is refused after logout."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterator
from typing import Any

import httpx
import pytest

from kavex.core.types.inputs import UserCreateInput
from kavex.providers.native.config import NativeConfig
from tests.fastapi.native_app import SessionProvider, native_app
from tests.providers.native.conftest import native_config, native_database
from tests.support.asgi_server import serve
from tests.support.native_store import add_organization, counted_statements

__all__ = ["native_config", "native_database"]  # fixtures used from the native tests

PASSWORD = "Correct1horse"


async def _seed(config: NativeConfig) -> tuple[str, str]:
    """A new organisation and an organisation administrator with a password in it."""
    provider = SessionProvider(config)
    try:
        await provider.initialize()
        org = await add_organization(provider)
        user = await provider.create_user_with_password(
            UserCreateInput(email="road@example.com", roles=["org_admin"]), PASSWORD, org
        )
        return org, user.id
    finally:
        await provider.close()


@pytest.fixture
def road(
    native_config: Callable[..., NativeConfig],
) -> Iterator[tuple[Any, httpx.Client, str, str]]:
    config = native_config()
    org, user_id = asyncio.run(_seed(config))
    app = native_app(config)
    with serve(app, lifespan="on") as url, httpx.Client(base_url=url) as client:
        yield app, client, org, user_id


def test_login_call_and_logout(road: tuple[Any, httpx.Client, str, str]) -> None:
    app, client, org, user_id = road
    refused = client.post(
        "/login",
        params={"organization_id": org},
        json={"email": "road@example.com", "password": "nope"},
    )
    assert (refused.status_code, refused.json()) == (401, {"detail": "Invalid credentials"})

    login = client.post(
        "/login",
        params={"organization_id": org},
        json={"email": "road@example.com", "password": PASSWORD},
    )
    assert login.status_code == 200
    headers = {"Authorization": f"Bearer {login.json()['access_token']}"}
    query = {"organization_id": org}
    assert client.get("/me", params=query, headers=headers).json() == {
        "id": user_id,
        "email": "road@example.com",
    }
    # Two guards and the user parameter share one session check: the guarded route sends
    # exactly the statements of the bare one.
    with counted_statements(app.state.provider) as bare:
        assert client.get("/me", params=query, headers=headers).status_code == 200
    with counted_statements(app.state.provider) as guarded:
        assert client.get("/admin", params=query, headers=headers).status_code == 200
    assert len(guarded) == len(bare) > 0

    other = client.get("/me", params={"organization_id": "another"}, headers=headers)
    assert other.status_code == 401

    assert client.post("/logout", params=query, headers=headers).json() == {"ok": True}
    for path in ("/me", "/admin"):
        after = client.get(path, params=query, headers=headers)
        assert (after.status_code, after.json()) == (
            401,
            {"detail": "Session not found or invalid"},
        )
        assert after.headers["WWW-Authenticate"] == 'Bearer realm="api"'
