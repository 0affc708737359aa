"""Native API key validation and rotation on a real PostgreSQL store: current and previous
values, grace periods, expiry, revocation, bound keys, the cost of a look-up, and the gateway."""

from __future__ import annotations

import asyncio
import threading
from datetime import datetime, timedelta
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sqlalchemy import insert

from kavex.client.dpop import DPoPClient
from kavex.core.exceptions import ConfigurationError, ValidationError
from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier, KeyBindingMode, KeyStorageMode
from kavex.core.types.result import ErrorCode
from kavex.providers.dpop.standalone import StandaloneDPoPProvider
from kavex.providers.native.mixins.api_key import ApiKeyNotFoundError, NativeApiKeyMixin
from kavex.providers.native.models import ApiKeyModel
from kavex.providers.native.utils import utcnow_naive
from tests.support.native_api_keys import SpyHasher, row, set_columns
from tests.support.native_owners import Owners
from tests.support.native_store import counted_statements

URL = "https://api.example.com/orders"


@pytest.fixture
def spy() -> SpyHasher:
    return SpyHasher()


@pytest.fixture
def provider(make_native_provider: Any, spy: SpyHasher) -> Any:
    made = make_native_provider(NativeApiKeyMixin)
    made._hasher = spy  # the base hands this one to every operation
    return made


async def _platform_key(provider: Any, **options: Any) -> tuple[Any, str]:
    record, key = await provider.create_api_key("k", ApiKeyTier.PLATFORM, **options)
    return record, key


# Validation


async def test_a_valid_key_grants_its_identity(
    provider: Any, owners: Owners, spy: SpyHasher
) -> None:
    record, key = await provider.create_api_key(
        "ci",
        ApiKeyTier.PERSONAL,
        owners.org_a,
        ["api:read"],
        user_id=owners.user_a,
        parent_key_id=None,
    )
    before = utcnow_naive()
    identity = await provider.validate_api_key(key)
    assert identity == ApiKeyIdentity(
        api_key_id=record.id,
        name="ci",
        tier=ApiKeyTier.PERSONAL,
        scopes=["api:read"],
        organization_id=owners.org_a,
        user_id=owners.user_a,
        binding_mode=KeyBindingMode.BEARER,
    )
    used = (await row(provider, record.id)).last_used_at
    assert used is not None and used >= before
    # Both verifications ran off the event loop's thread.
    assert spy.threads and threading.get_ident() not in spy.threads
    assert await provider.validate_api_key(key[:-1] + ("A" if key[-1] != "A" else "B")) is None


@pytest.mark.parametrize(
    ("columns", "valid"),
    [
        ({"expires_at": datetime(2001, 1, 1)}, False),
        ({"expires_at": datetime(2999, 1, 1)}, True),
        ({"revoked_at": datetime(2020, 1, 1)}, False),  # revoked but still flagged active
        ({"is_active": False}, False),
        ({"tier": "galactic"}, False),  # a damaged row is refused, not raised on
    ],
)
async def test_expired_revoked_and_damaged_keys(
    provider: Any, spy: SpyHasher, columns: dict[str, Any], valid: bool
) -> None:
    record, key = await _platform_key(provider)
    await set_columns(provider, record.id, **columns)
    spy.verifications = 0
    assert (await provider.validate_api_key(key) is not None) is valid
    stored = await row(provider, record.id)
    assert (stored.last_used_at is not None) is valid
    # An inactive row is never a candidate, so it costs no verification.
    assert spy.verifications == (0 if columns.get("is_active") is False else 2)


async def test_a_bound_key_needs_the_proof_road(provider: Any) -> None:
    jkt = DPoPClient().jwk_thumbprint
    record, key = await _platform_key(provider, binding_mode=KeyBindingMode.DPOP, bound_jkt=jkt)
    assert await provider.validate_api_key(key) is None
    assert (await row(provider, record.id)).last_used_at is None
    identity = await provider.validate_api_key_for_proof(key)
    assert identity is not None and (identity.binding_mode, identity.bound_jkt) == (
        KeyBindingMode.DPOP,
        jkt,
    )
    assert (await row(provider, record.id)).last_used_at is not None


@pytest.mark.parametrize(
    "key", ["", "short", "kavex_\x00" + "a" * 43, "kavex_\ud800" + "a" * 43, "\x00" * 60]
)
async def test_keys_that_cannot_be_stored_are_refused_without_a_verification(
    provider: Any, spy: SpyHasher, key: str
) -> None:
    spy.verifications = 0
    assert await provider.validate_api_key(key) is None
    assert spy.verifications == 0


@settings(
    max_examples=40,
    derandomize=True,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture],
)
@given(key=st.text(max_size=80))
async def test_any_presented_text_is_answered(provider: Any, key: str) -> None:
    assert await provider.validate_api_key(key) is None


# Keys presented again


async def test_a_key_presented_again_pays_no_slow_hash_but_its_row_is_read(
    provider: Any, spy: SpyHasher
) -> None:
    _, key = await _platform_key(provider)
    assert await provider.validate_api_key(key) is not None
    spy.verifications = 0
    with counted_statements(provider) as statements:
        assert await provider.validate_api_key(key) is not None
    assert spy.verifications == 0
    assert len(statements) == 1 and statements[0].lstrip().startswith("SELECT")
    # Only the digest of the key is kept, never the key.
    assert all(key.encode() not in entry for entry in provider._verified_keys._entries)


async def _revoke(provider: Any, key_id: str) -> None:
    assert await provider.revoke_api_key(key_id)


async def _rehash(provider: Any, key_id: str) -> None:
    await set_columns(provider, key_id, key_hash=SpyHasher.digest("another key"))


@pytest.mark.parametrize(
    "change",
    [
        _revoke,
        lambda p, i: set_columns(p, i, is_active=False),
        lambda p, i: set_columns(p, i, expires_at=utcnow_naive() - timedelta(seconds=1)),
        lambda p, i: set_columns(p, i, revoked_at=utcnow_naive()),
        _rehash,
    ],
    ids=["revoked", "deactivated", "expired", "revoked-at-set", "hash-replaced"],
)
async def test_a_remembered_key_is_refused_once_its_row_says_so(provider: Any, change: Any) -> None:
    record, key = await _platform_key(provider)
    assert await provider.validate_api_key(key) is not None
    await change(provider, record.id)
    assert await provider.validate_api_key(key) is None
    assert await provider.validate_api_key(key) is None


async def test_a_remembered_key_ends_with_its_rotation_grace_period(
    provider: Any, spy: SpyHasher
) -> None:
    record, old = await _platform_key(provider)
    assert await provider.validate_api_key(old) is not None
    await provider.rotate_api_key(record.id, grace_period_seconds=3600)
    spy.verifications = 0
    assert await provider.validate_api_key(old) is not None  # still held, as the previous hash
    assert spy.verifications == 0
    await set_columns(
        provider, record.id, previous_key_expires_at=utcnow_naive() - timedelta(seconds=1)
    )
    assert await provider.validate_api_key(old) is None
    _, newest = await provider.rotate_api_key(record.id)
    assert await provider.validate_api_key(newest) is not None
    assert await provider.validate_api_key(old) is None


async def test_last_used_at_is_written_at_most_once_a_minute(provider: Any) -> None:
    record, key = await _platform_key(provider)
    assert await provider.validate_api_key(key) is not None
    first = (await row(provider, record.id)).last_used_at
    assert first is not None
    with counted_statements(provider) as statements:
        assert await provider.validate_api_key(key) is not None
    assert not [s for s in statements if s.lstrip().startswith("UPDATE")]
    assert (await row(provider, record.id)).last_used_at == first
    # A stamp a minute old is renewed by the next use.
    await set_columns(provider, record.id, last_used_at=first - timedelta(seconds=61))
    assert await provider.validate_api_key(key) is not None
    renewed = (await row(provider, record.id)).last_used_at
    assert renewed is not None and renewed >= first


async def test_many_first_presentations_at_once_all_hash_off_the_loop(
    provider: Any, spy: SpyHasher
) -> None:
    keys = [(await _platform_key(provider))[1] for _ in range(5)]
    spy.verifications, spy.threads = 0, set()
    found = await asyncio.gather(*(provider.validate_api_key(key) for key in keys))
    assert all(identity is not None for identity in found)
    assert spy.verifications == 2 * len(keys)
    assert threading.get_ident() not in spy.threads


# Cost of a look-up


async def test_ten_thousand_keys_under_a_long_prefix_cost_two_verifications(
    make_native_provider: Any, spy: SpyHasher
) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_prefix="ninechars")
    provider._hasher = spy
    await provider.initialize()
    keys = [provider._generate_api_key() for _ in range(10_000)]
    rows = [
        {
            "id": f"bulk-{n}",
            "name": "bulk",
            "key_hash": SpyHasher.digest(key),
            "key_preview": provider._get_key_preview(key),
            "tier": "platform",
            "is_active": True,
        }
        for n, key in enumerate(keys)
    ]
    async with provider._session_factory() as session:
        await session.execute(insert(ApiKeyModel), rows)
        await session.commit()

    for key, key_id in ((keys[0], "bulk-0"), (keys[-1], "bulk-9999")):
        spy.verifications = 0
        identity = await provider.validate_api_key(key)
        assert identity is not None and identity.api_key_id == key_id
        assert spy.verifications <= 2
    spy.verifications = 0
    assert await provider.validate_api_key("ninechars_" + "Q" * 43) is None
    assert spy.verifications <= 2


async def test_a_key_stored_with_the_old_preview_still_validates(
    make_native_provider: Any, spy: SpyHasher
) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_prefix="legacy")
    provider._hasher = spy
    record, key = await _platform_key(provider)
    await set_columns(provider, record.id, key_preview=key[:8])  # as stored before version 13
    identity = await provider.validate_api_key(key)
    assert identity is not None and identity.api_key_id == record.id


# Rotation and grace periods


async def test_rotation_with_a_grace_period(provider: Any, owners: Owners) -> None:
    record, old = await provider.create_api_key(
        "k", organization_id=owners.org_a, scopes=["a"], metadata={"m": 1}
    )
    before = await row(provider, record.id)
    rotated, new = await provider.rotate_api_key(record.id, owners.org_a, 3600)
    assert new != old and rotated.key_preview == provider._get_key_preview(new)
    assert (rotated.id, rotated.scopes, rotated.metadata, rotated.tier) == (
        record.id,
        ["a"],
        {"m": 1},
        record.tier,
    )
    after = await row(provider, record.id)
    assert (after.previous_key_hash, after.previous_key_preview) == (
        before.key_hash,
        before.key_preview,
    )
    assert after.previous_key_expires_at is not None
    assert (
        timedelta(minutes=59) < after.previous_key_expires_at - utcnow_naive() <= timedelta(hours=1)
    )
    assert after.key_encrypted is None
    for key in (old, new):
        identity = await provider.validate_api_key(key)
        assert identity is not None and identity.api_key_id == record.id


async def test_the_previous_value_is_found_by_its_own_preview(provider: Any) -> None:
    record, old = await _platform_key(provider)
    await provider.rotate_api_key(record.id, grace_period_seconds=60)
    stored = await row(provider, record.id)
    assert stored.previous_key_preview != stored.key_preview
    assert (await provider.validate_api_key(old)) is not None


async def test_a_rotation_without_grace_ends_an_earlier_grace_period(provider: Any) -> None:
    record, first = await _platform_key(provider)
    _, second = await provider.rotate_api_key(record.id, grace_period_seconds=3600)
    _, third = await provider.rotate_api_key(record.id)
    assert await provider.validate_api_key(first) is None
    assert await provider.validate_api_key(second) is None
    assert await provider.validate_api_key(third) is not None
    stored = await row(provider, record.id)
    assert (
        stored.previous_key_hash,
        stored.previous_key_preview,
        stored.previous_key_expires_at,
    ) == (None, None, None)
    await provider.rotate_api_key(record.id, grace_period_seconds=0)
    assert await provider.validate_api_key(third) is None


async def test_a_second_grace_period_replaces_the_first(provider: Any) -> None:
    record, first = await _platform_key(provider)
    _, second = await provider.rotate_api_key(record.id, grace_period_seconds=3600)
    _, third = await provider.rotate_api_key(record.id, grace_period_seconds=60)
    assert await provider.validate_api_key(first) is None
    assert await provider.validate_api_key(second) is not None
    assert await provider.validate_api_key(third) is not None


async def test_a_run_out_grace_period(provider: Any, spy: SpyHasher) -> None:
    record, old = await _platform_key(provider)
    _, new = await provider.rotate_api_key(record.id, grace_period_seconds=3600)
    await set_columns(
        provider, record.id, previous_key_expires_at=utcnow_naive() - timedelta(seconds=1)
    )
    assert await provider.validate_api_key(old) is None
    assert await provider.validate_api_key(new) is not None
    # The matched row keeps its run-out values ...
    assert (await row(provider, record.id)).previous_key_hash is not None
    # ... until a key that shares its preview but is not its own meets it.
    stranger = "kavex_" + (await row(provider, record.id)).key_preview + "x" * 35
    spy.verifications = 0
    assert await provider.validate_api_key(stranger) is None
    assert spy.verifications == 2
    cleaned = await row(provider, record.id)
    assert (
        cleaned.previous_key_hash,
        cleaned.previous_key_preview,
        cleaned.previous_key_expires_at,
    ) == (None, None, None)


async def test_the_grace_clean_up_keeps_a_rotation_committed_meanwhile(
    provider: Any, spy: SpyHasher
) -> None:
    record, _ = await _platform_key(provider)
    _, second = await provider.rotate_api_key(record.id, grace_period_seconds=3600)
    await set_columns(
        provider, record.id, previous_key_expires_at=utcnow_naive() - timedelta(seconds=1)
    )
    stale = await row(provider, record.id)
    stranger = "kavex_" + stale.key_preview + "x" * 35
    loop = asyncio.get_running_loop()
    rotated: list[str] = []
    verify = spy.verify

    def verify_while_a_rotation_commits(key: str, hashed: str) -> bool:
        # The look-up has read the run-out grace values; a rotation commits before it cleans.
        if not rotated:
            rotation = provider.rotate_api_key(record.id, grace_period_seconds=3600)
            rotated.append(asyncio.run_coroutine_threadsafe(rotation, loop).result()[1])
        return verify(key, hashed)

    spy.verify = verify_while_a_rotation_commits  # type: ignore[method-assign]
    assert await provider.validate_api_key(stranger) is None
    spy.verify = verify  # type: ignore[method-assign]
    kept = await row(provider, record.id)
    assert kept.previous_key_hash == SpyHasher.digest(second)
    assert kept.previous_key_expires_at > utcnow_naive()
    # The key that rotation replaced keeps its grace period, the new one validates.
    assert await provider.validate_api_key(second) is not None
    assert await provider.validate_api_key(rotated[0]) is not None


@pytest.mark.parametrize(
    ("grace", "message"),
    [
        (-1, "^grace_period_seconds must be non-negative$"),
        (
            604801,
            r"^grace_period_seconds 604801 exceeds maximum allowed value of 604800 seconds \(7 days\)$",
        ),
    ],
)
async def test_grace_period_bounds_come_before_the_look_up(
    provider: Any, grace: int, message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        await provider.rotate_api_key("no-such-key", grace_period_seconds=grace)


async def test_the_longest_grace_period_is_accepted(provider: Any) -> None:
    record, old = await _platform_key(provider)
    await provider.rotate_api_key(record.id, grace_period_seconds=604800)
    assert await provider.validate_api_key(old) is not None


async def test_rotation_refusals(provider: Any, owners: Owners) -> None:
    record, _ = await provider.create_api_key("k", organization_id=owners.org_a)
    platform, _ = await _platform_key(provider)
    for key_id, org in ((record.id, owners.org_b), (platform.id, owners.org_a), ("nope", None)):
        with pytest.raises(ApiKeyNotFoundError, match=f"^API key not found: {key_id}"):
            await provider.rotate_api_key(key_id, org)
    await provider.revoke_api_key(record.id)
    with pytest.raises(ValidationError, match=f"^Cannot rotate revoked API key: {record.id};"):
        await provider.rotate_api_key(record.id)
    assert (await row(provider, record.id)).previous_key_hash is None


async def test_an_expired_bound_key_rotates_and_keeps_its_record(provider: Any) -> None:
    jkt = DPoPClient().jwk_thumbprint
    record, _ = await _platform_key(
        provider, binding_mode=KeyBindingMode.DPOP, bound_jkt=jkt, expires_at=datetime(2001, 1, 1)
    )
    rotated, new = await provider.rotate_api_key(record.id)
    assert (rotated.binding_mode, rotated.bound_jkt, rotated.expires_at) == (
        KeyBindingMode.DPOP,
        jkt,
        record.expires_at,
    )
    assert await provider.validate_api_key_for_proof(new) is None


async def test_rotating_an_encrypted_key(provider: Any, make_native_provider: Any) -> None:
    record, _ = await _platform_key(provider, storage_mode=KeyStorageMode.ENCRYPTED)
    before = await row(provider, record.id)
    _, new = await provider.rotate_api_key(record.id, grace_period_seconds=60)
    after = await row(provider, record.id)
    assert after.previous_key_encrypted == before.key_encrypted
    assert after.key_encrypted not in (None, before.key_encrypted)
    assert await provider.retrieve_api_key_secret(record.id) == new

    unkeyed = make_native_provider(
        NativeApiKeyMixin, encryption_key=None, enable_third_party_provider=False
    )
    with pytest.raises(
        ConfigurationError,
        match=f"^Cannot rotate ENCRYPTED-mode key {record.id}: no encryption keys are configured.",
    ):
        await unkeyed.rotate_api_key(record.id)
    assert (await row(provider, record.id)).key_hash == after.key_hash
    assert await provider.validate_api_key(new) is not None


async def test_concurrent_rotations_lose_no_value(make_native_provider: Any) -> None:
    # Separate providers, so the two rotations run on separate connections at once.
    first_provider, second_provider = (make_native_provider(NativeApiKeyMixin) for _ in range(2))
    record, _ = await _platform_key(first_provider)
    await second_provider.initialize()
    outcomes = await asyncio.gather(
        first_provider.rotate_api_key(record.id, grace_period_seconds=3600),
        second_provider.rotate_api_key(record.id, grace_period_seconds=3600),
    )
    # One rotation saw the other's value: both values handed out keep validating.
    for _, key in outcomes:
        assert await first_provider.validate_api_key(key) is not None


# Through the gateway


async def test_the_gateway_admits_bearer_keys_and_bound_ones_only_with_their_own_proof(
    provider: Any,
) -> None:
    dpop = StandaloneDPoPProvider()
    gateway = IAMGateway(api_key_provider=provider, dpop_provider=dpop)
    bearer, bearer_key = await _platform_key(provider)
    result = await gateway.validate_api_key_with_proof(bearer_key, http_method="GET", http_uri=URL)
    assert result.is_ok and result.value.api_key_id == bearer.id

    client, stranger = DPoPClient(), DPoPClient()
    record, key = await _platform_key(
        provider, binding_mode=KeyBindingMode.DPOP, bound_jkt=client.jwk_thumbprint
    )
    # The plain road never admits a bound key.
    assert await provider.validate_api_key(key) is None

    async def check(signer: DPoPClient | None) -> Any:
        proof = (
            None
            if signer is None
            else signer.create_proof(
                "GET", URL, access_token=key, nonce=await dpop.generate_nonce()
            )
        )
        return await gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri=URL, dpop_proof=proof
        )

    assert (await check(None)).error.code == ErrorCode.DPOP_REQUIRED
    assert (await check(stranger)).error.code == ErrorCode.DPOP_KEY_MISMATCH
    admitted = await check(client)
    assert admitted.is_ok and admitted.value.api_key_id == record.id
