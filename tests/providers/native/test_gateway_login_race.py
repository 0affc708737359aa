"""A password login racing a change of that password keeps no session, on the native road
(``create_login_session``) and on a provider written to the published protocols only."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import OrganizationCreateInput, PasswordCredentials, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider
from tests.support.published_native import Published

OLD, NEW = "Correct1horse", "Battery2staple"


class _Held:
    """Holds the next opening of a session until released: the moment after a login checked
    the password and before its session exists."""

    def __init__(self) -> None:
        self.reached = asyncio.Event()
        self.released = asyncio.Event()

    async def hold(self) -> None:
        self.reached.set()
        await self.released.wait()


class _HeldNative(NativeProvider):
    held: _Held

    async def create_login_session(self, *args: Any, **kwargs: Any) -> Any:
        await self.held.hold()
        return await super().create_login_session(*args, **kwargs)


class _HeldPublished(Published):
    held: _Held

    async def create_session(self, *args: Any, **kwargs: Any) -> Any:
        await self.held.hold()
        return await super().create_session(*args, **kwargs)


def _native_road(make: Callable[..., Any]) -> Any:
    return make(_HeldNative)


def _published_road(make: Callable[..., Any]) -> Any:
    return _HeldPublished(make(NativeProvider))


@pytest.mark.parametrize("road", [_native_road, _published_road], ids=["native", "published"])
async def test_a_login_that_checked_a_password_replaced_before_its_session_opened_gets_none(
    native_provider_of: Callable[..., Any], road: Callable[..., Any]
) -> None:
    provider = road(native_provider_of)
    provider.held = held = _Held()
    slots = ("auth_provider", "user_store", "session_provider", "organization_provider")
    gateway = IAMGateway(**dict.fromkeys(slots, provider))
    org = (
        await provider.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex[:8]))
    ).id
    email = f"{uuid.uuid4().hex[:8]}@example.com"
    user = (await gateway.create_user(UserCreateInput(email=email), org)).unwrap()
    assert (await gateway.set_user_password(user.id, OLD, org)).is_ok

    login = asyncio.create_task(
        gateway.authenticate(PasswordCredentials(email=email, password=OLD), org)
    )
    await asyncio.wait_for(held.reached.wait(), 10)
    assert (await gateway.set_user_password(user.id, NEW, org)).is_ok
    held.released.set()
    answer = await login

    assert answer.is_err and answer.error.code == ErrorCode.AUTHENTICATION_FAILED
    assert await provider.get_active_sessions(user.id, org) == []
    fresh = await gateway.authenticate(PasswordCredentials(email=email, password=NEW), org)
    assert (await gateway.validate_session(fresh.token.access_token, org)).unwrap().id == user.id
