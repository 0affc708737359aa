"""Native API keys: key material, creation and its rules, records, look-up, listing, revocation,
retrieval and the bootstrap key, on a real PostgreSQL store."""

from __future__ import annotations

import asyncio
import logging
import re
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from cryptography.fernet import Fernet

from kavex.core.crypto_config import CryptoConfig
from kavex.core.exceptions import (
    ConfigurationError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.protocols.api_key import ApiKeyProvider
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode, KeyStorageMode
from kavex.core.types.result import ErrorCode
from kavex.providers.native.mixins.api_key import (
    NativeApiKeyMixin,
    PostgreSQLApiKeyMixin,
    ScopeInheritanceError,
    TierValidationError,
)
from kavex.providers.native.utils import utcnow_naive
from tests.support.contracts import assert_satisfies
from tests.support.native_api_keys import row, set_columns
from tests.support.native_owners import Owners, new_owners

LOGGER = "kavex.providers.native.mixins.api_key"
RANDOM_PART = re.compile(r"^[A-Za-z0-9_-]{43}$")
JKT = "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I"


@pytest.fixture
def provider(make_native_provider: Any) -> Any:
    return make_native_provider(NativeApiKeyMixin)


def test_frame_and_former_name() -> None:
    assert PostgreSQLApiKeyMixin is NativeApiKeyMixin
    assert issubclass(ScopeInheritanceError, ValidationError)
    assert issubclass(TierValidationError, ValidationError)


async def test_placeholders_need_the_base() -> None:
    bare = NativeApiKeyMixin()
    for hook in (bare._get_hasher, bare._get_encryption_backend):
        with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
            hook()
    with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
        await bare._ensure_tables()


def test_the_provider_fulfils_the_contract(provider: Any) -> None:
    assert_satisfies(provider, ApiKeyProvider)


# Key material


@pytest.mark.parametrize("prefix", ["kavex", "", "longprefx", "a_b-c", "seven77"])
def test_keys_are_the_prefix_and_43_random_characters(
    make_native_provider: Any, prefix: str
) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_prefix=prefix)
    key = provider._generate_api_key()
    assert key.startswith(prefix + "_") and len(key) == len(prefix) + 44
    random_part = key[len(prefix) + 1 :]
    assert RANDOM_PART.match(random_part)
    # The preview comes from the random part, so it tells keys apart whatever the prefix.
    assert provider._get_key_preview(key) == random_part[:8]
    assert provider._generate_api_key() != key


@pytest.mark.parametrize(("key", "preview"), [("", ""), ("short", "short"), ("x" * 50, "x" * 8)])
def test_preview_of_any_text(provider: Any, key: str, preview: str) -> None:
    assert provider._get_key_preview(key) == preview


def test_hashes_are_salted_and_verify(provider: Any) -> None:
    key = provider._generate_api_key()
    first, second = provider._hash_api_key(key), provider._hash_api_key(key)
    assert first != second
    hasher = provider._get_hasher()
    assert hasher.verify(key, first) and hasher.verify(key, second)


# Creation


async def test_created_key_and_its_row(
    provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture
) -> None:
    expires = datetime(2031, 6, 1, 12, 0, tzinfo=timezone(timedelta(hours=2)))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        record, key = await provider.create_api_key(
            "ci",
            ApiKeyTier.PERSONAL,
            owners.org_a,
            ["api:read", "api:write", "api:read"],
            expires,
            owners.user_a,
            metadata={"team": "ops", "note": "é"},
        )
    stored = await row(provider, record.id)
    assert stored.key_hash != key and provider._get_hasher().verify(key, stored.key_hash)
    assert stored.key_preview == record.key_preview == provider._get_key_preview(key)
    assert stored.scopes_json == '["api:read", "api:write", "api:read"]'
    assert stored.metadata_json == '{"team": "ops", "note": "\\u00e9"}'
    assert (stored.tier, stored.storage_mode, stored.binding_mode) == (
        "personal",
        "hashed",
        "bearer",
    )
    assert stored.key_encrypted is None and stored.previous_key_hash is None
    # An aware expiry is stored as naive UTC and read back as aware UTC.
    assert stored.expires_at == datetime(2031, 6, 1, 10, 0)
    assert record.expires_at == datetime(2031, 6, 1, 10, 0, tzinfo=timezone.utc)
    assert record.scopes == ["api:read", "api:write", "api:read"]
    assert (record.tier, record.user_id, record.organization_id) == (
        ApiKeyTier.PERSONAL,
        owners.user_a,
        owners.org_a,
    )
    assert record.is_active and not record.is_retrievable
    # created_at comes from the database, in UTC although the database's zone is far away.
    assert record.created_at is not None
    assert abs(record.created_at - datetime.now(timezone.utc)) < timedelta(minutes=5)

    [line] = [r for r in caplog.records if r.getMessage() == "Created API key"]
    assert (line.key_id, line.tier, line.storage_mode, line.user_id) == (  # type: ignore[attr-defined]
        record.id,
        "personal",
        "hashed",
        "[REDACTED]",
    )
    assert key not in caplog.text and stored.key_hash not in caplog.text


async def test_empty_scopes_and_metadata_are_stored_as_null(provider: Any, owners: Owners) -> None:
    record, _ = await provider.create_api_key(
        "k", organization_id=owners.org_a, scopes=[], metadata={}
    )
    stored = await row(provider, record.id)
    assert (stored.scopes_json, stored.metadata_json) == (None, None)
    assert (record.scopes, record.metadata) == ([], {})


@pytest.mark.parametrize(("days", "lifetime"), [(30, timedelta(days=30)), (0, None), (None, None)])
async def test_default_expiry(
    make_native_provider: Any, days: int | None, lifetime: timedelta | None
) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_default_expiry_days=days)
    owners = await new_owners(provider)
    before = utcnow_naive()
    record, _ = await provider.create_api_key("k", organization_id=owners.org_a)
    stored = await row(provider, record.id)
    if lifetime is None:
        assert stored.expires_at is None
    else:
        assert stored.expires_at is not None
        assert before + lifetime <= stored.expires_at <= utcnow_naive() + lifetime


async def test_an_explicit_past_expiry_is_kept(make_native_provider: Any) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_default_expiry_days=30)
    owners = await new_owners(provider)
    record, _ = await provider.create_api_key(
        "k", organization_id=owners.org_a, expires_at=datetime(2001, 1, 1)
    )
    assert (await row(provider, record.id)).expires_at == datetime(2001, 1, 1)


async def test_an_unusable_default_expiry_is_a_configuration_error(
    make_native_provider: Any,
) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_default_expiry_days=10**9)
    owners = await new_owners(provider)
    with pytest.raises(ConfigurationError, match="api_key_default_expiry_days"):
        await provider.create_api_key("k", organization_id=owners.org_a)


TIER_RULES = [
    (ApiKeyTier.PLATFORM, "org", None, "forbids_organization_id"),
    (ApiKeyTier.PLATFORM, None, "user", "forbids_user_id"),
    (ApiKeyTier.ORGANIZATION, None, None, "requires_organization_id"),
    (ApiKeyTier.ORGANIZATION, "org", "user", "forbids_user_id"),
    (ApiKeyTier.PERSONAL, None, None, "requires_organization_id"),
    (ApiKeyTier.PERSONAL, "org", None, "requires_user_id"),
    (ApiKeyTier.PLATFORM, None, None, None),
    (ApiKeyTier.ORGANIZATION, "", None, None),
    (ApiKeyTier.PERSONAL, "org", "", None),
]


@pytest.mark.parametrize(("tier", "org", "user", "constraint"), TIER_RULES)
def test_tier_rules(
    provider: Any, tier: ApiKeyTier, org: str | None, user: str | None, constraint: str | None
) -> None:
    result = provider.validate_tier_constraints(tier, org, user)
    if constraint is None:
        assert result.is_ok and result.value is None
        return
    rule, field = constraint.split("_", 1)
    assert result.error.code == ErrorCode.VALIDATION_ERROR
    assert result.error.message == f"Tier '{tier.value}' {rule} {field}"
    assert result.error.details == {"tier": tier.value, "constraint": constraint}


@pytest.mark.parametrize(
    ("tier", "missing", "error"),
    [
        (ApiKeyTier.ORGANIZATION, "organization", OrganizationNotFoundError),
        (ApiKeyTier.PERSONAL, "user", UserNotFoundError),
    ],
)
async def test_a_key_for_a_missing_owner_is_refused_as_not_found(
    provider: Any, owners: Owners, tier: ApiKeyTier, missing: str, error: type[Exception]
) -> None:
    absent = "00000000-0000-4000-8000-000000000000"
    org, user = (absent, None) if missing == "organization" else (owners.org_a, absent)
    with pytest.raises(error, match=f"'{absent}' not found"):
        await provider.create_api_key("k", tier, organization_id=org, user_id=user)


async def test_creation_refuses_a_broken_tier_rule_first(make_native_provider: Any) -> None:
    # No encryption either: the tier rule is reported, as it is checked first.
    provider = make_native_provider(
        NativeApiKeyMixin, encryption_key=None, enable_third_party_provider=False
    )
    with pytest.raises(TierValidationError) as caught:
        await provider.create_api_key(
            "k", ApiKeyTier.PLATFORM, organization_id="org", storage_mode=KeyStorageMode.ENCRYPTED
        )
    assert caught.value.tier == ApiKeyTier.PLATFORM
    assert caught.value.message == "Tier 'platform' forbids organization_id"
    assert (caught.value.error_code, caught.value.details) == ("validation_error", {})


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"storage_mode": "encrypted", "binding_mode": "dpop", "bound_jkt": JKT},
        {"storage_mode": KeyStorageMode.HASHED, "binding_mode": KeyBindingMode.BEARER},
    ],
    ids=["tier", "modes", "members"],
)
async def test_the_tier_and_modes_may_be_given_by_their_values(
    provider: Any, owners: Owners, options: dict[str, Any]
) -> None:
    record, key = await provider.create_api_key(
        "k", "organization", owners.org_a, scopes=["status:read"], **options
    )
    assert (record.tier, record.organization_id, record.scopes) == (
        ApiKeyTier.ORGANIZATION,
        owners.org_a,
        ["status:read"],
    )
    assert record.storage_mode == KeyStorageMode(options.get("storage_mode", "hashed"))
    assert record.binding_mode == KeyBindingMode(options.get("binding_mode", "bearer"))
    assert (await provider.validate_api_key_for_proof(key)).api_key_id == record.id
    listed = await provider.list_api_keys(organization_id=owners.org_a, tier="organization")
    assert [found.id for found in listed] == [record.id]


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("tier", "org"),
        ("tier", "ORGANIZATION"),
        ("tier", None),
        ("tier", ["organization"]),
        ("storage_mode", "plain"),
        ("binding_mode", 1),
    ],
)
async def test_a_tier_or_mode_that_names_none_is_refused_by_its_field(
    provider: Any, owners: Owners, field: str, value: Any
) -> None:
    options = {"tier": ApiKeyTier.ORGANIZATION, field: value}
    with pytest.raises(ValidationError, match=f"^{field} must be one of ") as caught:
        await provider.create_api_key("k", organization_id=owners.org_a, **options)
    assert caught.value.details == {"field": field}
    assert await provider.list_api_keys(organization_id=owners.org_a) == []
    if field == "tier" and value is not None:  # listing takes None as "any tier"
        with pytest.raises(ValidationError, match="^tier must be one of "):
            await provider.list_api_keys(tier=value)


@pytest.mark.parametrize(
    ("mode", "jkt", "message"),
    [
        (
            KeyBindingMode.DPOP,
            None,
            "bound_jkt is required when binding_mode is 'dpop' (a sender-constrained key must be bound to a client key thumbprint).",
        ),
        (KeyBindingMode.DPOP, "", "bound_jkt is required when binding_mode is 'dpop'"),
        (KeyBindingMode.MTLS, None, "bound_jkt is required when binding_mode is 'mtls'"),
        (KeyBindingMode.BEARER, JKT, "bound_jkt must be None when binding_mode is 'bearer'."),
    ],
)
async def test_binding_must_fit_the_thumbprint(
    provider: Any, mode: KeyBindingMode, jkt: str | None, message: str
) -> None:
    with pytest.raises(ConfigurationError, match=re.escape(message)):
        await provider.create_api_key("k", ApiKeyTier.PLATFORM, binding_mode=mode, bound_jkt=jkt)


async def test_a_bound_key_keeps_its_thumbprint(provider: Any) -> None:
    record, _ = await provider.create_api_key(
        "k", ApiKeyTier.PLATFORM, binding_mode=KeyBindingMode.DPOP, bound_jkt=JKT
    )
    assert (record.binding_mode, record.bound_jkt) == (KeyBindingMode.DPOP, JKT)
    bearer, _ = await provider.create_api_key("k", ApiKeyTier.PLATFORM, bound_jkt="")
    assert bearer.bound_jkt == ""


async def test_encrypted_storage_needs_encryption_keys(make_native_provider: Any) -> None:
    provider = make_native_provider(
        NativeApiKeyMixin, encryption_key=None, enable_third_party_provider=False
    )
    with pytest.raises(
        ConfigurationError,
        match="^Encryption keys must be configured to use ENCRYPTED storage mode. Set encryption_keys in CryptoConfig or encryption_key in NativeConfig.$",
    ):
        await provider.create_api_key(
            "k", ApiKeyTier.PLATFORM, storage_mode=KeyStorageMode.ENCRYPTED
        )


async def test_encrypted_storage_keeps_a_versioned_copy(provider: Any) -> None:
    record, key = await provider.create_api_key(
        "k", ApiKeyTier.PLATFORM, storage_mode=KeyStorageMode.ENCRYPTED
    )
    stored = await row(provider, record.id)
    assert stored.key_encrypted is not None and stored.key_encrypted.startswith("v1:")
    assert key not in stored.key_encrypted
    assert record.is_retrievable and record.storage_mode == KeyStorageMode.ENCRYPTED
    assert await provider.retrieve_api_key_secret(record.id) == key


# Parent keys


async def test_child_keys_stay_within_a_live_parent(provider: Any, owners: Owners) -> None:
    parent, _ = await provider.create_api_key(
        "p", organization_id=owners.org_a, scopes=["api:read", "api:write", "calendar:*"]
    )
    child, _ = await provider.create_api_key(
        "c", organization_id=owners.org_a, scopes=["api:read"], parent_key_id=parent.id
    )
    assert child.parent_key_id == parent.id
    personal, _ = await provider.create_api_key(
        "me", ApiKeyTier.PERSONAL, owners.org_a, user_id=owners.user_a, parent_key_id=parent.id
    )
    assert personal.parent_key_id == parent.id

    with pytest.raises(ScopeInheritanceError) as caught:
        await provider.create_api_key(
            "c",
            organization_id=owners.org_a,
            scopes=["api:read", "calendar:read", "admin"],
            parent_key_id=parent.id,
        )
    # "calendar:read" is within the parent's "calendar:*"; "admin" is not.
    assert caught.value.invalid_scopes == ["admin"]
    assert caught.value.message == "Child scopes exceed parent: admin"


@pytest.mark.parametrize("scopes", [None, [], ["api:read"]])
async def test_a_missing_parent_is_refused_whatever_the_scopes(
    provider: Any, owners: Owners, scopes: list[str] | None
) -> None:
    with pytest.raises(ScopeInheritanceError) as caught:
        await provider.create_api_key(
            "c", organization_id=owners.org_a, scopes=scopes, parent_key_id="no-such-key"
        )
    assert caught.value.message == "Parent key not found: no-such-key"
    assert caught.value.invalid_scopes == (scopes or [])


async def test_the_parent_must_be_live_and_of_the_same_organisation(
    provider: Any, owners: Owners
) -> None:
    revoked, _ = await provider.create_api_key("r", organization_id=owners.org_a, scopes=["*"])
    await provider.revoke_api_key(revoked.id)
    expired, _ = await provider.create_api_key(
        "e", organization_id=owners.org_a, scopes=["*"], expires_at=datetime(2001, 1, 1)
    )
    other, _ = await provider.create_api_key("o", organization_id=owners.org_b, scopes=["*"])
    for parent in (revoked, expired):
        with pytest.raises(ValidationError, match="is revoked or expired"):
            await provider.create_api_key(
                "c", organization_id=owners.org_a, parent_key_id=parent.id
            )
    # Another organisation's key is not found, as an unknown one is.
    with pytest.raises(ScopeInheritanceError, match=f"^Parent key not found: {other.id}$"):
        await provider.create_api_key("c", organization_id=owners.org_a, parent_key_id=other.id)

    # A platform parent may create keys in any organisation.
    platform, _ = await provider.create_api_key("pl", ApiKeyTier.PLATFORM, scopes=["*"])
    child, _ = await provider.create_api_key(
        "c", organization_id=owners.org_b, scopes=["x"], parent_key_id=platform.id
    )
    assert child.organization_id == owners.org_b


async def test_the_parent_tier_must_be_able_to_create_the_child_tier(
    provider: Any, owners: Owners
) -> None:
    personal, _ = await provider.create_api_key(
        "me", ApiKeyTier.PERSONAL, owners.org_a, ["*"], user_id=owners.user_a
    )
    with pytest.raises(TierValidationError) as caught:
        await provider.create_api_key("c", organization_id=owners.org_a, parent_key_id=personal.id)
    assert caught.value.tier == ApiKeyTier.ORGANIZATION
    assert caught.value.message == "A 'personal' parent key cannot create a 'organization' key"
    organization, _ = await provider.create_api_key("o", organization_id=owners.org_a, scopes=["*"])
    with pytest.raises(TierValidationError):
        await provider.create_api_key("c", ApiKeyTier.PLATFORM, parent_key_id=organization.id)


async def test_scope_inheritance_results(provider: Any, owners: Owners) -> None:
    parent, _ = await provider.create_api_key(
        "p", organization_id=owners.org_a, scopes=["api:write", "calendar:*"]
    )
    missing = await provider.validate_scope_inheritance("nope", [])
    assert (missing.error.code, missing.error.message, missing.error.details) == (
        ErrorCode.API_KEY_NOT_FOUND,
        "Parent key not found: nope",
        {"parent_key_id": "nope"},
    )
    assert (await provider.validate_scope_inheritance(parent.id, [])).is_ok
    # The parent's "calendar:*" covers "calendar:read", as the record's rule says.
    refused = await provider.validate_scope_inheritance(
        parent.id, ["api:read", "api:write", "api:read", "calendar:read", "*"]
    )
    assert refused.error.code == ErrorCode.VALIDATION_ERROR
    assert refused.error.message == "Child scopes exceed parent: api:read, api:read, *"
    assert list(refused.error.details) == ["invalid_scopes", "parent_key_id"]
    assert refused.error.details["invalid_scopes"] == ["api:read", "api:read", "*"]
    star, _ = await provider.create_api_key("s", organization_id=owners.org_b, scopes=["*"])
    assert (
        await provider.validate_scope_inheritance(star.id, ["anything", "*"], owners.org_b)
    ).is_ok
    # Another organisation's key parents nothing here: it is not found, as an unknown one.
    elsewhere = await provider.validate_scope_inheritance(star.id, ["anything"], owners.org_a)
    assert elsewhere.error.code == ErrorCode.API_KEY_NOT_FOUND


# Parent scopes, child scopes: the store's check and the record's rule answer alike.
_HANDED_DOWN = [
    (["calendar:*"], ["calendar:read", "calendar:*"]),
    (["calendar:*"], ["api:read"]),
    (["*:read"], ["calendar:read", "api:read"]),
    (["*:*"], ["calendar:*"]),
    (["calendar:read"], ["calendar:*"]),
    (["*"], ["anything", "*"]),
    (["api:write"], ["api:write"]),
]


async def test_the_store_hands_scopes_down_by_the_records_rule(
    provider: Any, owners: Owners
) -> None:
    for parent_scopes, child_scopes in _HANDED_DOWN:
        parent, _ = await provider.create_api_key(
            "p", organization_id=owners.org_a, scopes=parent_scopes
        )
        checked = await provider.validate_scope_inheritance(parent.id, child_scopes)
        assert checked.is_ok == parent.can_create_child_with_scopes(child_scopes), (
            parent_scopes,
            child_scopes,
        )


# Scope lists that are no list of text, and the type each names: what a request may carry.
_MISSHAPEN_SCOPES = [
    (5, "int"),
    ("calendar:read", "str"),
    ({"calendar:read": True}, "dict"),
    ([5], "int"),
    (["calendar:read", None], "NoneType"),
    ([["calendar:read"]], "list"),
]


@pytest.mark.parametrize(("scopes", "named"), _MISSHAPEN_SCOPES)
@pytest.mark.parametrize("parent_scopes", [None, ["*"], ["calendar:read"]])
async def test_a_scope_list_that_is_no_list_of_text_is_refused(
    provider: Any, owners: Owners, scopes: Any, named: str, parent_scopes: list[str] | None
) -> None:
    parent = None
    if parent_scopes is not None:
        parent, _ = await provider.create_api_key(
            "p", organization_id=owners.org_a, scopes=parent_scopes
        )
    before = await provider.list_api_keys(organization_id=owners.org_a)
    with pytest.raises(
        ValidationError, match=f"^scopes must be a list of text .*{named}"
    ) as caught:
        await provider.create_api_key(
            "c",
            organization_id=owners.org_a,
            scopes=scopes,
            parent_key_id=None if parent is None else parent.id,
        )
    assert caught.value.details == {"field": "scopes"}
    assert await provider.list_api_keys(organization_id=owners.org_a) == before
    if parent is not None:
        for child_scopes, child_named in [*_MISSHAPEN_SCOPES, (None, "NoneType")]:
            checked = await provider.validate_scope_inheritance(parent.id, child_scopes)
            assert checked.error.code == ErrorCode.VALIDATION_ERROR
            assert checked.error.message.startswith("child_scopes must be a list of text")
            assert child_named in checked.error.message
            assert checked.error.details == {"field": "child_scopes"}


def test_scope_inheritance_error_message() -> None:
    error = ScopeInheritanceError(["api:read", "api:write"])
    assert (error.message, error.error_code, error.invalid_scopes) == (
        "Child scopes exceed parent: api:read, api:write",
        "validation_error",
        ["api:read", "api:write"],
    )
    assert ScopeInheritanceError([], "custom").message == "custom"


# Records read from damaged rows


@pytest.mark.parametrize(
    ("columns", "scopes", "metadata", "warnings"),
    [
        ({"scopes_json": "", "metadata_json": ""}, [], {}, []),
        ({"scopes_json": "[]", "metadata_json": None}, [], {}, []),
        ({"scopes_json": "not json", "metadata_json": "{bad"}, [], {}, ["scopes", "metadata"]),
        ({"scopes_json": "null", "metadata_json": "[1]"}, [], {}, ["scopes", "metadata"]),
        ({"scopes_json": '{"a": 1}', "metadata_json": '"text"'}, [], {}, ["scopes", "metadata"]),
        ({"scopes_json": "[1, 2]", "metadata_json": "[" * 100_000}, [], {}, ["scopes", "metadata"]),
        ({"scopes_json": '["ok"]', "metadata_json": '{"k": [1]}'}, ["ok"], {"k": [1]}, []),
    ],
)
async def test_damaged_json_columns_read_as_empty(
    provider: Any,
    caplog: pytest.LogCaptureFixture,
    columns: dict[str, Any],
    scopes: list[str],
    metadata: dict[str, Any],
    warnings: list[str],
) -> None:
    record, key = await provider.create_api_key("k", ApiKeyTier.PLATFORM)
    await set_columns(provider, record.id, **columns)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        found = await provider.get_api_key(record.id)
    assert (found.scopes, found.metadata) == (scopes, metadata)
    assert caplog.messages == [
        f"Failed to parse {what} JSON for key {record.id}" for what in warnings
    ]
    identity = await provider.validate_api_key(key)
    assert identity is not None and identity.scopes == scopes


@pytest.mark.parametrize(
    ("columns", "storage", "retrievable"),
    [
        ({"storage_mode": ""}, KeyStorageMode.HASHED, False),
        ({}, KeyStorageMode.ENCRYPTED, True),
        ({"is_active": False}, KeyStorageMode.ENCRYPTED, False),
        ({"key_encrypted": None}, KeyStorageMode.ENCRYPTED, False),
    ],
)
async def test_storage_mode_and_retrievability(
    provider: Any, columns: dict[str, Any], storage: KeyStorageMode, retrievable: bool
) -> None:
    record, _ = await provider.create_api_key(
        "k", ApiKeyTier.PLATFORM, storage_mode=KeyStorageMode.ENCRYPTED
    )
    await set_columns(provider, record.id, **columns)
    found = await provider.get_api_key(record.id)
    assert (found.storage_mode, found.is_retrievable) == (storage, retrievable)


async def test_an_empty_binding_reads_as_bearer(provider: Any) -> None:
    record, key = await provider.create_api_key("k", ApiKeyTier.PLATFORM)
    await set_columns(provider, record.id, binding_mode="")
    assert (await provider.get_api_key(record.id)).binding_mode == KeyBindingMode.BEARER
    identity = await provider.validate_api_key(key)
    assert identity is not None and identity.binding_mode == KeyBindingMode.BEARER


# Look-up, listing and revocation


async def test_get_api_key_filters_by_organisation(provider: Any, owners: Owners) -> None:
    key, _ = await provider.create_api_key("k", organization_id=owners.org_a)
    platform, _ = await provider.create_api_key("p", ApiKeyTier.PLATFORM)
    assert (await provider.get_api_key(key.id, owners.org_a)).id == key.id
    assert await provider.get_api_key(key.id, owners.org_b) is None
    assert await provider.get_api_key(key.id, "") is None
    assert await provider.get_api_key(platform.id, owners.org_a) is None
    assert (await provider.get_api_key(platform.id)).id == platform.id
    assert await provider.get_api_key("nope") is None


async def test_revocation_is_once_and_for_good(
    provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture
) -> None:
    parent, key = await provider.create_api_key(
        "k", organization_id=owners.org_a, scopes=["*"], storage_mode=KeyStorageMode.ENCRYPTED
    )
    child, _ = await provider.create_api_key(
        "c", organization_id=owners.org_a, parent_key_id=parent.id
    )
    await provider.rotate_api_key(parent.id, grace_period_seconds=3600)
    assert not await provider.revoke_api_key(parent.id, owners.org_b)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await provider.revoke_api_key(parent.id)
        first = await row(provider, parent.id)
        assert not await provider.revoke_api_key(parent.id)
    assert [r.getMessage() for r in caplog.records] == ["Revoked API key"]
    assert (caplog.records[0].key_id, caplog.records[0].organization_id) == (parent.id, None)  # type: ignore[attr-defined]
    again = await row(provider, parent.id)
    assert again.revoked_at == first.revoked_at is not None and not again.is_active
    assert (again.key_encrypted, again.previous_key_encrypted) == (None, None)
    assert again.previous_key_hash is not None and again.previous_key_expires_at is not None
    assert await provider.validate_api_key(key) is None
    revoked = await provider.get_api_key(parent.id)
    assert not revoked.is_active and revoked.revoked_at is not None
    # Children stay active.
    assert [k.id for k in await provider.get_child_keys(parent.id)] == [child.id]
    assert not await provider.revoke_api_key("no-such-key")


async def test_an_expired_key_can_still_be_revoked(provider: Any, owners: Owners) -> None:
    record, _ = await provider.create_api_key(
        "k", organization_id=owners.org_a, expires_at=datetime(2001, 1, 1)
    )
    assert await provider.revoke_api_key(record.id, owners.org_a)


async def test_listing(provider: Any, owners: Owners) -> None:
    first, _ = await provider.create_api_key("1", organization_id=owners.org_a)
    personal, _ = await provider.create_api_key(
        "2",
        ApiKeyTier.PERSONAL,
        owners.org_a,
        user_id=owners.user_a,
        expires_at=datetime(2001, 1, 1),
    )
    revoked, _ = await provider.create_api_key("3", organization_id=owners.org_a)
    other, _ = await provider.create_api_key("4", organization_id=owners.org_b)
    await provider.revoke_api_key(revoked.id)

    def ids(keys: list[Any]) -> list[str]:
        return [k.id for k in keys]

    assert ids(await provider.list_api_keys(owners.org_a)) == [personal.id, first.id]
    assert ids(await provider.list_api_keys(owners.org_a, include_revoked=True)) == [
        revoked.id,
        personal.id,
        first.id,
    ]
    assert ids(await provider.list_api_keys(owners.org_a, user_id=owners.user_a)) == [personal.id]
    assert ids(await provider.list_api_keys(owners.org_a, tier=ApiKeyTier.ORGANIZATION)) == [
        first.id
    ]
    assert ids(await provider.get_api_keys_by_tier(ApiKeyTier.ORGANIZATION, owners.org_b)) == [
        other.id
    ]
    assert await provider.get_api_keys_by_tier(ApiKeyTier.PLATFORM, owners.org_a) == []
    everything = ids(await provider.list_api_keys())
    assert {first.id, personal.id, other.id} <= set(everything) and revoked.id not in everything
    assert await provider.list_api_keys("") == []
    assert await provider.get_child_keys("no-such-key") == []


# Retrieval


async def test_retrieval_answers_only_live_encrypted_keys(
    provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture
) -> None:
    encrypted, key = await provider.create_api_key(
        "e",
        organization_id=owners.org_a,
        storage_mode=KeyStorageMode.ENCRYPTED,
        expires_at=datetime(2001, 1, 1),
    )
    hashed, _ = await provider.create_api_key("h", organization_id=owners.org_a)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await provider.retrieve_api_key_secret(hashed.id) is None
        assert await provider.retrieve_api_key_secret(encrypted.id, owners.org_b) is None
        assert await provider.retrieve_api_key_secret("nope") is None
        assert caplog.records == []
        # Expired but active: still retrievable.
        assert await provider.retrieve_api_key_secret(encrypted.id) == key
    [line] = caplog.records
    assert line.getMessage() == "API key secret retrieved"
    assert (line.key_id, line.key_preview, line.organization_id) == (
        encrypted.id,
        encrypted.key_preview,
        owners.org_a,
    )  # type: ignore[attr-defined]
    assert key not in caplog.text
    await provider.revoke_api_key(encrypted.id)
    assert await provider.retrieve_api_key_secret(encrypted.id) is None


async def test_retrieval_without_a_usable_key(
    make_native_provider: Any, provider: Any, caplog: pytest.LogCaptureFixture
) -> None:
    record, _ = await provider.create_api_key(
        "e", ApiKeyTier.PLATFORM, storage_mode=KeyStorageMode.ENCRYPTED
    )
    unkeyed = make_native_provider(
        NativeApiKeyMixin, encryption_key=None, enable_third_party_provider=False
    )
    other_key = make_native_provider(
        NativeApiKeyMixin,
        encryption_key=None,
        crypto_config=CryptoConfig(
            bcrypt_rounds=4,
            encryption_keys={2: Fernet.generate_key().decode()},
            active_encryption_key_version=2,
        ),
    )
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await unkeyed.retrieve_api_key_secret(record.id) is None
        assert await other_key.retrieve_api_key_secret(record.id) is None
    assert [(r.levelname, r.getMessage(), r.key_id) for r in caplog.records] == [  # type: ignore[attr-defined]
        ("WARNING", "Cannot retrieve API key secret: no encryption keys configured", record.id),
        ("ERROR", "Failed to decrypt API key secret", record.id),
    ]


# Bootstrap


async def test_bootstrap_key(make_native_provider: Any, caplog: pytest.LogCaptureFixture) -> None:
    provider = make_native_provider(NativeApiKeyMixin, api_key_default_expiry_days=30)
    await _revoke_platform_keys(provider)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        record, key = await provider.create_bootstrap_key("root")
    assert (record.tier, record.scopes, record.expires_at) == (
        ApiKeyTier.PLATFORM,
        ["keys:create", "org:admin"],
        None,
    )
    assert (record.organization_id, record.user_id, record.parent_key_id) == (None, None, None)
    assert (record.storage_mode, record.binding_mode) == (
        KeyStorageMode.HASHED,
        KeyBindingMode.BEARER,
    )
    assert record.metadata == {"bootstrap": True, "created_via": "cli"}
    assert (
        await row(provider, record.id)
    ).metadata_json == '{"bootstrap": true, "created_via": "cli"}'
    [line] = [r for r in caplog.records if r.getMessage() == "Created bootstrap PLATFORM key"]
    assert (line.key_id, line.key_name, line.scopes) == (
        record.id,
        "root",
        ["keys:create", "org:admin"],
    )  # type: ignore[attr-defined]
    assert key not in caplog.text
    assert (await provider.validate_api_key(key)).api_key_id == record.id

    with pytest.raises(
        ValidationError,
        match=r"^Cannot create bootstrap key: 1 PLATFORM key\(s\) already exist. Use rotate_api_key\(\) to rotate an existing key.$",
    ):
        await provider.create_bootstrap_key("again")
    # An expired platform key still blocks; other tiers do not count; a revoked key does not.
    await set_columns(provider, record.id, expires_at=datetime(2001, 1, 1))
    await provider.create_api_key("p", ApiKeyTier.PLATFORM)
    with pytest.raises(ValidationError, match="2 PLATFORM key"):
        await provider.create_bootstrap_key("again")
    await _revoke_platform_keys(provider)
    owners = await new_owners(provider)
    await provider.create_api_key("o", organization_id=owners.org_a)
    empty, _ = await provider.create_bootstrap_key("bare", scopes=[])
    assert empty.scopes == [] and (await row(provider, empty.id)).scopes_json == "[]"


async def test_concurrent_bootstraps_make_one_key(make_native_provider: Any) -> None:
    providers = [make_native_provider(NativeApiKeyMixin) for _ in range(4)]
    await _revoke_platform_keys(providers[0])
    for provider in providers:
        await provider.initialize()
    outcomes = await asyncio.gather(
        *(p.create_bootstrap_key(f"root-{n}") for n, p in enumerate(providers)),
        return_exceptions=True,
    )
    made = [o for o in outcomes if not isinstance(o, BaseException)]
    refused = [o for o in outcomes if isinstance(o, ValidationError)]
    assert (len(made), len(refused)) == (1, 3)
    assert len(await providers[0].get_api_keys_by_tier(ApiKeyTier.PLATFORM)) == 1


async def _revoke_platform_keys(provider: Any) -> None:
    for key in await provider.get_api_keys_by_tier(ApiKeyTier.PLATFORM):
        await provider.revoke_api_key(key.id)
