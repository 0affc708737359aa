"""The realm the project ships, on the real server: what its users may change of themselves."""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any

import httpx

from kavex.providers.keycloak import KeycloakProvider
from tests.support.keycloak import REALM_FILE, KeycloakServer

HOME = "org-home"
VICTIM = "org-victim"


def _account(server: KeycloakServer, token: str, method: str, **kwargs: object) -> httpx.Response:
    """A call of the user's own Account REST API with her access token."""
    return httpx.request(
        method,
        f"{server.realm_url}/account/",
        headers={"Authorization": f"Bearer {token}", "Accept": "application/json"},
        timeout=30,
        **kwargs,  # type: ignore[arg-type]
    )


async def test_a_user_cannot_move_herself_into_another_organisation(
    keycloak_server: KeycloakServer, keycloak_provider: KeycloakProvider
) -> None:
    with keycloak_server.temporary_user(
        "mallory", organization_id=HOME, realm_roles=("admin",)
    ) as user_id:
        token = keycloak_server.password_grant("mallory")["access_token"]
        profile = _account(keycloak_server, token, "GET")
        assert profile.status_code == 200
        account = profile.json()
        # She may see her organisation, as the realm declares it.
        assert account["attributes"]["organization_id"] == [HOME]
        account["attributes"]["organization_id"] = [VICTIM]
        update = _account(keycloak_server, token, "POST", json=account)
        # Keycloak refuses a read-only attribute's change; either way nothing may move.
        assert update.status_code in (204, 400), update.text
        assert keycloak_server.user_attributes(user_id)["organization_id"] == [HOME]
        again = keycloak_server.password_grant("mallory")["access_token"]
        assert await keycloak_provider.validate_session(again, VICTIM) is None
        at_home = await keycloak_provider.validate_session(again, HOME)
        assert at_home is not None and at_home.organization_id == HOME
        # An administrator still sets it.
        moved = keycloak_server.admin_request(
            "PUT",
            f"/users/{user_id}",
            json={"attributes": {"organization_id": [VICTIM]}, "email": "mallory@temporary.test"},
        )
        assert moved.status_code == 204, moved.text
        assert keycloak_server.user_attributes(user_id)["organization_id"] == [VICTIM]


def _user_profile() -> dict[str, Any]:
    realm = json.loads(REALM_FILE.read_text())
    [provider] = realm["components"]["org.keycloak.userprofile.UserProfileProvider"]
    [config] = provider["config"]["kc.user.profile.config"]
    return dict(json.loads(config))


def test_the_keycloak_page_shows_the_realms_organisation_setting() -> None:
    page = (Path(__file__).parents[3] / "docs" / "keycloak.md").read_text()
    [shown] = [
        json.loads(block)
        for block in re.findall(r"```json\n(.*?)```", page, re.DOTALL)
        if '"organization_id"' in block
    ]
    profile = _user_profile()
    declared = [a for a in profile["attributes"] if a["name"] == "organization_id"]
    assert shown["attributes"] == declared
    assert shown["unmanagedAttributePolicy"] == profile["unmanagedAttributePolicy"]
