"""One organisation cannot reach into another, and a replaced password ends what it opened:
through the gateway over the native provider on a real server."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.native_store import add_member, grant

PASSWORD = "Correct1horse"
NEW_PASSWORD = "Second1horse"
SLOTS = ("auth_provider", "user_store", "session_provider", "organization_provider")


@dataclass
class Tenants:
    gateway: IAMGateway
    native: Any
    home: str
    joined: str
    user_id: str
    email: str

    async def login(self, password: str = PASSWORD, organization_id: str | None = None) -> Any:
        credentials = PasswordCredentials(email=self.email, password=password)
        return await self.gateway.authenticate(credentials, organization_id or self.home)


@pytest.fixture
async def tenants(native_provider_of: Callable[..., Any]) -> Tenants:
    """An administrator at home in one organisation and a member of a second, with a password
    and a permission of its own."""
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway(**dict.fromkeys(SLOTS, native))
    await gateway.initialize()
    home, joined = [
        (
            await native.create_organization(OrganizationCreateInput(name=f"{name} {uuid.uuid4()}"))
        ).id
        for name in ("Home", "Joined")
    ]
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    created = await gateway.create_user_with_password(
        UserCreateInput(email=email, roles=["org_admin"]), PASSWORD, home
    )
    await add_member(native, created.value.id, joined)
    await grant(native, "billing:refund", user_id=created.value.id)
    return Tenants(gateway, native, home, joined, created.value.id, email)


async def test_a_member_of_an_organisation_holds_nothing_of_its_home_there(
    tenants: Tenants,
) -> None:
    gateway, user_id = tenants.gateway, tenants.user_id
    assert (await gateway.get_user_roles(user_id, tenants.home)).value == ["org_admin"]
    assert (await gateway.check_permission(user_id, "billing:refund", tenants.home)).value is True
    assert (await gateway.get_user_roles(user_id, tenants.joined)).value == []
    assert (await gateway.get_user_permissions(user_id, tenants.joined)).value == []
    assert (
        await gateway.check_permission(user_id, "billing:refund", tenants.joined)
    ).value is False
    # The joined organisation cannot set the password that logs in at home.
    taken = await gateway.set_user_password(user_id, NEW_PASSWORD, tenants.joined)
    assert taken.error.code == ErrorCode.USER_NOT_FOUND
    assert (await tenants.login(NEW_PASSWORD)).is_err
    assert (await tenants.login()).is_ok
    assert await tenants.native.verify_user_password(user_id, PASSWORD, tenants.joined) is False


async def test_a_new_password_ends_the_sessions_opened_before_it(tenants: Tenants) -> None:
    gateway = tenants.gateway
    tokens = [(await tenants.login()).token.access_token for _ in range(2)]
    assert (await gateway.set_user_password(tenants.user_id, NEW_PASSWORD, tenants.home)).is_ok
    for token in tokens:
        refused = await gateway.validate_session(token, tenants.home)
        assert refused.error.code == ErrorCode.SESSION_NOT_FOUND
    fresh = (await tenants.login(NEW_PASSWORD)).token.access_token
    assert (await gateway.validate_session(fresh, tenants.home)).value.id == tenants.user_id


async def test_another_organisation_cannot_log_a_session_out(tenants: Tenants) -> None:
    gateway = tenants.gateway
    token = (await tenants.login()).token.access_token
    refused = await gateway.logout(token, tenants.joined)
    assert refused.error.code == ErrorCode.SESSION_ERROR
    assert (await gateway.validate_session(token, tenants.home)).value.id == tenants.user_id
    assert await tenants.native.revoke_all_sessions(tenants.user_id, tenants.joined) == 0
    assert await tenants.native.get_active_sessions(tenants.user_id, tenants.joined) == []
    assert (await gateway.logout(token, tenants.home)).is_ok
    assert (await gateway.validate_session(token, tenants.home)).is_err
