"""Calls the native store cannot carry out are answered with the library's own errors, never
with a host exception (IntegrityError, ValueError, AttributeError, TypeError...), on a real
server."""

from __future__ import annotations

import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from datetime import datetime
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ApiKeyNotFoundError, KavexError, ValidationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import OrganizationCreateInput, UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.providers.native import NativeProvider


@dataclass
class Store:
    native: Any
    gateway: IAMGateway
    org: str
    other_org: str


@pytest.fixture
async def store(native_provider_of: Callable[..., Any]) -> Store:
    native = native_provider_of(NativeProvider)
    gateway = IAMGateway(api_key_provider=native, user_store=native)
    await native.initialize()
    org, other_org = [
        (await native.create_organization(OrganizationCreateInput(name=f"Org {uuid.uuid4()}"))).id
        for _ in range(2)
    ]
    return Store(native, gateway, org, other_org)


async def _delete_a_home(store: Store) -> Any:
    await store.native.create_user(UserCreateInput(), store.org)
    return await store.native.delete_organization(store.org)


async def _rotate_unknown(store: Store) -> Any:
    return await store.native.rotate_api_key(str(uuid.uuid4()))


async def _rotate_foreign(store: Store) -> Any:
    record, _ = await store.native.create_api_key("k", organization_id=store.org)
    return await store.native.rotate_api_key(record.id, store.other_org)


async def _rotate_revoked(store: Store) -> Any:
    record, _ = await store.native.create_api_key("k", organization_id=store.org)
    await store.native.revoke_api_key(record.id)
    return await store.native.rotate_api_key(record.id)


async def _second_bootstrap(store: Store) -> Any:
    await store.native.create_api_key("p", ApiKeyTier.PLATFORM)
    return await store.native.create_bootstrap_key("root")


def _create_key(**options: Any) -> Callable[[Store], Awaitable[Any]]:
    async def create(store: Store) -> Any:
        values: dict[str, Any] = {"name": "k", "organization_id": store.org, **options}
        return await store.native.create_api_key(**values)

    return create


def _validate_key(key: Any) -> Callable[[Store], Awaitable[Any]]:
    async def validate(store: Store) -> Any:
        return await store.gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri="https://api.example.com/"
        )

    return validate


def _list_users(**page: Any) -> Callable[[Store], Awaitable[Any]]:
    async def list_users(store: Store) -> Any:
        return await store.native.list_users(store.org, **page)

    return list_users


CASES: list[Any] = [
    pytest.param(_delete_a_home, ValidationError, "still the home of users", id="delete-home"),
    pytest.param(_rotate_unknown, ApiKeyNotFoundError, "^API key not found: ", id="rotate-unknown"),
    pytest.param(_rotate_foreign, ApiKeyNotFoundError, " in organization ", id="rotate-foreign"),
    pytest.param(_rotate_revoked, ValidationError, "create a new key instead", id="rotate-revoked"),
    pytest.param(_second_bootstrap, ValidationError, "already exist", id="second-bootstrap"),
    pytest.param(_create_key(name=None), ValidationError, "name must be text", id="name-none"),
    pytest.param(
        _create_key(name="n" * 256), ValidationError, "at most 255 characters", id="name-long"
    ),
    pytest.param(
        _create_key(expires_at="2030-01-01"),
        ValidationError,
        r"^expires_at must be a datetime or None \(got str\)",
        id="expiry-text",
    ),
    pytest.param(_validate_key(12345), ErrorCode.API_KEY_INVALID, None, id="key-number"),
    pytest.param(_validate_key(None), ErrorCode.API_KEY_INVALID, None, id="key-none"),
    pytest.param(_validate_key(b"kavex_x"), ErrorCode.API_KEY_INVALID, None, id="key-bytes"),
    pytest.param(_list_users(offset="10"), ValidationError, "offset must be a whole", id="offset"),
    pytest.param(_list_users(limit=2.5), ValidationError, "limit must be a whole", id="limit"),
    pytest.param(_list_users(offset=2**63), ValidationError, "at most", id="offset-huge"),
]


@pytest.mark.parametrize(("call", "expected", "match"), CASES)
async def test_a_bad_call_is_answered_with_a_library_error(
    store: Store,
    call: Callable[[Store], Awaitable[Any]],
    expected: type[KavexError] | ErrorCode,
    match: str | None,
) -> None:
    if isinstance(expected, ErrorCode):
        answer = await call(store)
        assert answer.error.code == expected
        return
    with pytest.raises(expected, match=match):
        await call(store)


async def test_a_refused_deletion_keeps_the_organisation(store: Store) -> None:
    with pytest.raises(ValidationError):
        await _delete_a_home(store)
    assert await store.native.get_organization(store.org) is not None


async def test_a_key_expiry_given_as_a_datetime_is_taken(store: Store) -> None:
    record, _ = await _create_key(expires_at=datetime(2099, 1, 1))(store)
    assert record.expires_at is not None and record.expires_at.year == 2099


PAGE_VALUES = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True),
    st.text(max_size=4),
    st.none(),
    st.booleans(),
)


def _takes(value: Any) -> bool:
    """Whether the database takes ``value`` as an offset or limit."""
    return type(value) is int and 0 <= value < 2**63


@settings(max_examples=40, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(offset=PAGE_VALUES, limit=PAGE_VALUES)
async def test_any_page_is_served_or_refused_as_invalid(
    store: Store, offset: Any, limit: Any
) -> None:
    if _takes(offset) and _takes(limit):
        assert await store.native.list_users(store.org, offset=offset, limit=limit) == []
        return
    with pytest.raises(ValidationError):
        await store.native.list_users(store.org, offset=offset, limit=limit)
