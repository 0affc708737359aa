"""A personal API key of a user who stands no more (deactivated, or of an inactive
organisation) opens no web guard, whichever store keeps the keys: every API key guard of
FastAPI under uvicorn and of the Django project under uvicorn and a WSGI server refuses it,
the native store of users and organisations behind them; reactivated, she is served again."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.django.utils import run_sync
from kavex.providers.native import NativeConfig, NativeProvider
from tests.support.memory_providers import MemoryApiKeyProvider
from tests.support.native_outage import GRANTED

from .serving import guard_answers

# Every guard that reads a key; the REST framework view that leaves authentication to the
# middleware answers a refused key 403, the framework's status without a challenge to send.
BY_MIDDLEWARE = "/keys/api/reports-by-middleware/"
FASTAPI = ["/key/identity", "/key/scope", "/key/personal", "/dpop/key"]
DJANGO = [
    "/keys/reports/",
    "/keys/reports-async/",
    "/keys/reports-cbv-async/",
    "/keys/api/reports/",
    BY_MIDDLEWARE,
]

# Who keeps the keys: the native store itself, or an application's store written to the
# published protocol.
KEY_STORES: dict[str, Callable[[NativeProvider], Any]] = {
    "native": lambda native: native,
    "application's": lambda native: MemoryApiKeyProvider(),
}


async def _seeded(native: NativeProvider, keys: Any) -> tuple[str, str, str]:
    """A fresh organisation, a user of it, and her personal key of every scope the guards
    ask."""
    await native.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    user = await native.create_user(UserCreateInput(email=f"{uuid.uuid4().hex[:8]}@x.io"), org)
    _, key = await keys.create_api_key(
        "ci", ApiKeyTier.PERSONAL, organization_id=org, user_id=user.id, scopes=list(GRANTED)
    )
    return org, user.id, key


@pytest.mark.parametrize("key_store", KEY_STORES)
def test_no_key_guard_admits_a_key_of_a_user_who_no_longer_stands(
    native_config: Callable[..., NativeConfig], key_store: str
) -> None:
    native = NativeProvider(native_config(use_null_pool=True, enable_audit_log=False))
    keys = KEY_STORES[key_store](native)
    org, user_id, key = run_sync(_seeded(native, keys))
    slots = ("auth_provider", "user_store", "session_provider", "organization_provider")
    gateway = IAMGateway(**dict.fromkeys(slots, native), api_key_provider=keys)
    changes: dict[str, Callable[[bool], Any]] = {
        "user": lambda active: native.update_user(user_id, UserUpdateInput(is_active=active), org),
        "organization": lambda active: native.update_organization(
            org, OrganizationUpdateInput(is_active=active)
        ),
    }

    def answers() -> dict[str, int]:
        return guard_answers(gateway, org, {"X-API-Key": key}, FASTAPI, DJANGO)

    try:
        served = answers()
        assert set(served.values()) == {200}, served
        for standing, change in changes.items():
            run_sync(change(False))
            refused = answers()
            run_sync(change(True))
            assert refused == {
                path: 403 if path.endswith(BY_MIDDLEWARE) else 401 for path in served
            }, standing
            assert answers() == served, f"{standing} again"
    finally:
        run_sync(gateway.close())
