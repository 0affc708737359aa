"""First logins through the gateway on a real server: a user's first logins from several
clients at once are each a login, and an identity another user holds is refused, not raised."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.memory_providers import MemoryAuthProvider, MemorySessionProvider
from tests.support.native_store import add_organization, sql

PASSWORD = "Correct1horse"
CLIENTS = 16


async def linked_identities(native: Any, user_id: str) -> int:
    rows = await sql(
        native, "SELECT count(*) FROM external_identities WHERE user_id = :u", u=user_id
    )
    return int(rows[0][0])


async def test_first_logins_from_several_clients_at_once_each_log_in(
    native_provider_of: Callable[..., Any],
) -> None:
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway(auth_provider=native, user_store=native, session_provider=native)
    await gateway.initialize()
    org = await add_organization(native)
    address = f"first-{uuid.uuid4().hex[:8]}@example.com"
    created = await gateway.create_user_with_password(UserCreateInput(email=address), PASSWORD, org)
    assert created.is_ok, created.error

    logins = await asyncio.gather(
        *(
            gateway.authenticate(PasswordCredentials(email=address, password=PASSWORD), org)
            for _ in range(CLIENTS)
        ),
        return_exceptions=True,
    )

    assert [type(login).__name__ for login in logins if isinstance(login, BaseException)] == []
    assert [login.error for login in logins if not login.is_ok] == []
    assert {login.user.id for login in logins} == {created.value.id}
    assert len({login.token.access_token for login in logins}) == CLIENTS
    assert await linked_identities(native, created.value.id) == 1


async def test_an_identity_another_user_holds_is_a_refused_login(
    native_provider_of: Callable[..., Any],
) -> None:
    native = native_provider_of(NativeProvider)
    await native.initialize()
    home, elsewhere = await add_organization(native), await add_organization(native)
    auth = MemoryAuthProvider()
    outsider = auth.add_account(
        PASSWORD, username="sam", email="sam@example.com", attributes={"email_verified": True}
    )
    holder = await native.create_user(
        UserCreateInput(email="sam@example.com", external_identity=outsider), elsewhere
    )
    owner = await native.create_user(UserCreateInput(email="sam@example.com"), home)
    gateway = IAMGateway(
        auth_provider=auth, user_store=native, session_provider=MemorySessionProvider()
    )

    login = await gateway.authenticate(PasswordCredentials(username="sam", password=PASSWORD), home)

    assert login.error is not None and login.error.code is ErrorCode.USER_NOT_FOUND
    assert await linked_identities(native, owner.id) == 0
    assert await linked_identities(native, holder.id) == 1


@pytest.mark.parametrize("email", ["nu@example.com", None], ids=["with-email", "without"])
async def test_first_logins_of_a_new_identity_provision_one_user(
    native_provider_of: Callable[..., Any], email: str | None
) -> None:
    native = native_provider_of(NativeProvider)
    await native.initialize()
    org = await add_organization(native)
    auth = MemoryAuthProvider()
    arrival = auth.add_account(
        PASSWORD,
        username=f"nu-{uuid.uuid4().hex[:8]}",
        email=email,
        attributes={"email_verified": True},
    )
    gateway = IAMGateway(
        auth_provider=auth,
        user_store=native,
        session_provider=MemorySessionProvider(),
        enable_jit_provisioning=True,
    )
    credentials = PasswordCredentials(username=arrival.username, password=PASSWORD)

    logins = await asyncio.gather(*(gateway.authenticate(credentials, org) for _ in range(CLIENTS)))

    assert [login.error for login in logins if not login.is_ok] == []
    [user_id] = {login.user.id for login in logins}
    rows = await sql(native, "SELECT count(*) FROM users WHERE organization_id = :o", o=org)
    assert rows[0][0] == 1
    assert await linked_identities(native, user_id) == 1
