"""The stand-in refuses requests whose Stack Auth credential headers do not fit the endpoint."""

from __future__ import annotations

import httpx
import pytest

from tests.support.stackauth_standin import StackAuthStandIn


def headers(standin: StackAuthStandIn, access: str, **override: str) -> dict[str, str]:
    keys = {
        "client": ("X-Stack-Publishable-Client-Key", standin.publishable_client_key),
        "server": ("X-Stack-Secret-Server-Key", standin.secret_server_key),
        "admin": ("X-Stack-Super-Secret-Admin-Key", standin.super_secret_admin_key),
    }
    name, value = keys[access]
    return {
        "X-Stack-Access-Type": access,
        "X-Stack-Project-Id": standin.project_id,
        name: value,
        **override,
    }


@pytest.mark.parametrize(
    ("path", "access", "override", "status"),
    [
        ("/api/v1/users", "server", {}, 200),
        ("/api/v1/users", "admin", {}, 200),
        ("/api/v1/users", "client", {}, 403),
        ("/api/v1/users", "server", {"X-Stack-Secret-Server-Key": "wrong"}, 401),
        ("/api/v1/users", "server", {"X-Stack-Project-Id": "other"}, 401),
        ("/api/v1/users", "server", {"X-Stack-Access-Type": "root"}, 401),
        ("/api/v1/teams", "server", {}, 403),
        ("/api/v1/teams", "admin", {}, 200),
        ("/api/v1/users/me", "client", {}, 401),
        ("/api/v1/users/me", "server", {}, 403),
        ("/api/v1/team-permissions?user_id=me", "server", {}, 400),
        ("/api/v1", "client", {}, 200),
        ("/api/v1", "server", {}, 200),
        ("/api/v1", "client", {"X-Stack-Project-Id": "other"}, 401),
        ("/api/v1", "server", {"X-Stack-Secret-Server-Key": "wrong"}, 401),
    ],
)
async def test_each_endpoint_checks_its_access_type_and_keys(
    standin: StackAuthStandIn,
    base_url: str,
    path: str,
    access: str,
    override: dict[str, str],
    status: int,
) -> None:
    async with httpx.AsyncClient() as client:
        response = await client.get(base_url + path, headers=headers(standin, access, **override))
    assert response.status_code == status


async def test_a_user_token_opens_the_signed_in_endpoints(
    standin: StackAuthStandIn, base_url: str
) -> None:
    standin.add_user("a@example.com", id="u1")
    token = standin.issue_token("u1")
    async with httpx.AsyncClient() as client:
        response = await client.get(
            base_url + "/api/v1/users/me",
            headers=headers(standin, "client", **{"X-Stack-Access-Token": token}),
        )
    assert response.status_code == 200 and response.json()["id"] == "u1"
