"""One organisation cannot reach into another, and a replaced password ends what it opened:
through the gateway over the native provider on a real server."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest

from kavex.core.exceptions import KavexError
from kavex.core.gateway import IAMGateway
from kavex.core.types.agent import AgentRegistration, AgentType
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.native_store import add_member, grant

PASSWORD = "Correct1horse"
NEW_PASSWORD = "Second1horse"


@dataclass
class Tenants:
    gateway: IAMGateway
    native: Any
    home: str
    joined: str
    foreign: str
    user_id: str
    email: str

    async def login(self, password: str = PASSWORD, organization_id: str | None = None) -> Any:
        credentials = PasswordCredentials(email=self.email, password=password)
        return await self.gateway.authenticate(credentials, organization_id or self.home)


@pytest.fixture
async def tenants(native_provider_of: Callable[..., Any]) -> Tenants:
    """An administrator at home in one organisation and a member of a second (a third is
    foreign to it), with a password and a permission of its own."""
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway.from_fullstack_provider(native)
    await gateway.initialize()
    home, joined, foreign = [
        (
            await native.create_organization(OrganizationCreateInput(name=f"{name} {uuid.uuid4()}"))
        ).id
        for name in ("Home", "Joined", "Foreign")
    ]
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    created = await gateway.create_user_with_password(
        UserCreateInput(email=email, roles=["org_admin"]), PASSWORD, home
    )
    await add_member(native, created.value.id, joined)
    await grant(native, "billing:refund", user_id=created.value.id)
    return Tenants(gateway, native, home, joined, foreign, created.value.id, email)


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


async def _personal_key(tenants: Tenants, organization_id: str) -> Any:
    return await tenants.native.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=organization_id, user_id=tenants.user_id
    )


async def _agent(tenants: Tenants, organization_id: str) -> Any:
    registered = await tenants.gateway.register_agent(
        AgentRegistration(
            name=f"Bot {uuid.uuid4().hex[:8]}",
            agent_type=AgentType.WORKER,
            owner_user_id=tenants.user_id,
            operator_org_id=organization_id,
        )
    )
    if registered.is_err:  # answered as a Result: raised here like the stores' refusals
        raise KavexError(registered.error.message, registered.error.code.value)
    return registered.value


async def _integration(tenants: Tenants, organization_id: str) -> Any:
    return await tenants.native.store_integration(
        tenants.user_id, "mailer", "token-of-the-mailer", organization_id, uuid.uuid4().hex
    )


@pytest.mark.parametrize("make", [_personal_key, _agent, _integration])
async def test_an_owner_files_things_only_under_its_own_organisations(
    tenants: Tenants, make: Callable[[Tenants, str], Any]
) -> None:
    assert await make(tenants, tenants.home)
    assert await make(tenants, tenants.joined)
    with pytest.raises(KavexError) as caught:
        await make(tenants, tenants.foreign)
    assert caught.value.error_code == "user_not_found"
    assert str(caught.value).startswith(
        f"User '{tenants.user_id}' not found in organization '{tenants.foreign}': it is "
        "neither at home there nor a member"
    )
