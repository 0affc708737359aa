"""Ids are compared as given: an id that differs from a stored one by a trailing space, or is
longer than its column, finds nothing and creates nothing, on the native store's calls."""

from __future__ import annotations

import uuid
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.exceptions import KavexError
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.providers.native import NativeProvider
from tests.support.native_store import sql

# What a caller may send for an id of 36 characters: a space after it, a tab, past the column.
NEAR = [" ", "  ", "\\t", "x"]


@pytest.fixture
async def store(native_provider_of: Callable[..., Any]) -> tuple[Any, dict[str, str]]:
    native = native_provider_of(NativeProvider)
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id
    user = await native.create_user(UserCreateInput(email=f"{uuid.uuid4().hex[:8]}@ex.com"), org)
    key, _ = await native.create_api_key("k", organization_id=org, scopes=["read"])
    return native, {"org": org, "user": user.id, "key": key.id}


async def _keys(native: Any) -> int:
    return (await sql(native, "SELECT count(*) FROM kavex.api_keys"))[0][0]


async def _outcome(call: Any) -> Any:
    try:
        return await call
    except KavexError as exc:
        return type(exc).__name__


@pytest.mark.parametrize("tail", [t.replace("\\t", "\t") for t in NEAR], ids=repr)
async def test_an_id_near_a_stored_one_finds_and_creates_nothing(
    store: tuple[Any, dict[str, str]], tail: str
) -> None:
    native, ids = store
    org, user, key = (ids[name] + tail for name in ("org", "user", "key"))
    before = await _keys(native)
    made = [
        await _outcome(native.create_api_key("n", ApiKeyTier.ORGANIZATION, organization_id=org)),
        await _outcome(
            native.create_api_key(
                "n", ApiKeyTier.PERSONAL, organization_id=ids["org"], user_id=user
            )
        ),
        await _outcome(
            native.create_api_key(
                "n", ApiKeyTier.ORGANIZATION, organization_id=ids["org"], parent_key_id=key
            )
        ),
    ]
    assert await _keys(native) == before, made
    assert all(isinstance(outcome, str) for outcome in made), made
    found = [
        await native.get_api_key(ids["key"], org),
        await native.get_api_key(key, ids["org"]),
        await native.get_user_by_id(user, ids["org"]),
        await native.get_user_by_id(ids["user"], org),
        await native.get_organization(org),
        await native.list_api_keys(org),
    ]
    assert found == [None, None, None, None, None, []], found
