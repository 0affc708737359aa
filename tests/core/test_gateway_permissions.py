"""Permission and role queries through the gateway."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.result import ErrorCode
from tests.support.call_log import CallLog
from tests.support.memory_providers import MemoryApiKeyProvider, MemoryUserStore

ORG = "org-1"

QUERIES = [
    ("check_permission", ("user-1", "docs:read", ORG)),
    ("get_user_roles", ("user-1", ORG)),
    ("get_user_permissions", ("user-1", ORG)),
]


@pytest.mark.parametrize(("operation", "args"), QUERIES)
async def test_without_a_user_store_each_query_says_so(
    operation: str, args: tuple[Any, ...]
) -> None:
    result = await getattr(IAMGateway(api_key_provider=MemoryApiKeyProvider()), operation)(*args)
    assert result.error.code is ErrorCode.NO_USER_STORE
    assert result.error.message.startswith("No user store configured: ")
    assert result.error.message.endswith(" needs IAMGateway(user_store=...).")


async def test_answers_come_as_the_store_gives_them() -> None:
    store = CallLog(MemoryUserStore())
    gateway = IAMGateway(user_store=store)
    memory: MemoryUserStore = store.target
    await memory.create_role("editor", ORG, permissions=["docs:write", "docs:read"])
    user = await memory.create_user(UserCreateInput(email="ada@example.com", roles=["editor"]), ORG)
    bare = await memory.create_user(UserCreateInput(email="bob@example.com"), ORG)

    allowed = await gateway.check_permission(user.id, "docs:write", ORG)
    assert allowed.is_ok and allowed.value is True
    assert store.only("check_permission").args == (user.id, "docs:write", ORG, None)

    denied = await gateway.check_permission(user.id, "docs:delete", ORG, "doc-9")
    assert denied.is_ok and denied.value is False
    assert (await gateway.get_user_roles(user.id, ORG)).value == ["editor"]
    assert (await gateway.get_user_roles(bare.id, ORG)).value == []
    assert (await gateway.get_user_permissions(user.id, ORG)).value == ["docs:write", "docs:read"]


@pytest.mark.parametrize(("operation", "args"), QUERIES)
async def test_a_store_outage_is_answered_as_one(operation: str, args: tuple[Any, ...]) -> None:
    class Down(MemoryUserStore):
        async def get_user_by_id(self, *a: Any, **k: Any) -> Any:
            raise ProviderUnavailableError(provider="memory")

    result = await getattr(IAMGateway(user_store=Down()), operation)(*args)
    assert (result.error.code, result.error.details) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        {"provider": "memory"},
    )
