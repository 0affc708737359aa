"""The one contract operation with a body: the two-step ``create_user_with_password``."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.protocols.user_store import UserStoreProvider
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.user import User


class TwoStepStore(UserStoreProvider):
    """Derives from the contract to take its default; only the two steps are defined."""

    def __init__(self, password_answer: bool | Exception = True) -> None:
        self.password_answer = password_answer
        self.users: dict[str, User] = {}
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> User:
        self.calls.append(("create_user", (user_data,), {"organization_id": organization_id}))
        user = User(id="u-1", email=user_data.email, organization_id=organization_id)
        self.users[user.id] = user
        return user

    async def set_user_password(self, user_id: str, password: str, organization_id: str) -> bool:
        self.calls.append(
            ("set_user_password", (user_id, password), {"organization_id": organization_id})
        )
        if isinstance(self.password_answer, Exception):
            raise self.password_answer
        return self.password_answer


DATA = UserCreateInput(email="ada@example.com")


async def test_default_creates_then_sets_the_password_of_the_new_user() -> None:
    store = TwoStepStore()  # type: ignore[abstract]
    user = await store.create_user_with_password(DATA, "s3cret-pass", "org-1")
    assert user.id == "u-1"
    assert store.calls == [
        ("create_user", (DATA,), {"organization_id": "org-1"}),
        ("set_user_password", ("u-1", "s3cret-pass"), {"organization_id": "org-1"}),
    ]


async def test_default_yields_the_user_when_the_password_is_not_set() -> None:
    store = TwoStepStore(password_answer=False)  # type: ignore[abstract]
    user = await store.create_user_with_password(DATA, "s3cret-pass", organization_id="org-1")
    assert user.id == "u-1"


async def test_default_leaves_the_user_behind_when_setting_the_password_raises() -> None:
    store = TwoStepStore(password_answer=ValueError("too weak"))  # type: ignore[abstract]
    with pytest.raises(ValueError, match="too weak"):
        await store.create_user_with_password(DATA, "x", "org-1")
    assert list(store.users) == ["u-1"]
