from datetime import datetime, timedelta, timezone

import pytest
from pydantic import ValidationError

from kavex.core.types.api_key import (
    ApiKey,
    ApiKeyIdentity,
    ApiKeyScope,
    ApiKeyTier,
    KeyBindingMode,
    KeyStorageMode,
)

PLATFORM, ORGANIZATION, PERSONAL = ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION, ApiKeyTier.PERSONAL


def make_key(**fields: object) -> ApiKey:
    return ApiKey(id="k1", name="key", key_preview="kvx_abcd", **fields)


def make_identity(tier: ApiKeyTier, scopes: list[str]) -> ApiKeyIdentity:
    return ApiKeyIdentity(api_key_id="k1", name="key", tier=tier, scopes=scopes)


@pytest.mark.parametrize(
    ("tier", "creatable", "requires_org", "forbids_org", "requires_user", "forbids_user"),
    [
        (PLATFORM, {PLATFORM, ORGANIZATION, PERSONAL}, False, True, False, True),
        (ORGANIZATION, {ORGANIZATION, PERSONAL}, True, False, False, True),
        (PERSONAL, set(), True, False, True, False),
    ],
)
def test_tier_rules(
    tier: ApiKeyTier,
    creatable: set[ApiKeyTier],
    requires_org: bool,
    forbids_org: bool,
    requires_user: bool,
    forbids_user: bool,
) -> None:
    assert {target for target in ApiKeyTier if tier.can_create_tier(target)} == creatable
    assert tier.requires_organization_id is requires_org
    assert tier.forbids_organization_id is forbids_org
    assert tier.requires_user_id is requires_user
    assert tier.forbids_user_id is forbids_user


def test_enumeration_values_convert_exactly() -> None:
    assert ApiKeyTier("organization") is ORGANIZATION and ORGANIZATION == "organization"
    for value in ("Organization", "admin"):
        with pytest.raises(ValueError):
            ApiKeyTier(value)
    assert [m.value for m in ApiKeyScope] == ["read", "write", "delete", "admin"]
    assert [m.value for m in KeyStorageMode] == ["hashed", "encrypted"]
    assert [m.value for m in KeyBindingMode] == ["bearer", "dpop", "signature", "mtls"]


def test_key_defaults_and_fresh_containers() -> None:
    key, other = make_key(), make_key()
    assert key.tier is ORGANIZATION and key.is_active and not key.is_retrievable
    assert key.storage_mode is KeyStorageMode.HASHED
    assert key.binding_mode is KeyBindingMode.BEARER
    for name in ("organization_id", "user_id", "parent_key_id", "expires_at", "bound_jkt"):
        assert getattr(key, name) is None
    key.scopes.append("a:b")
    key.metadata["k"] = 1
    assert other.scopes == [] and other.metadata == {}
    assert key.validate_tier_constraints() == (
        False,
        "Tier 'organization' requires organization_id",
    )


def test_record_takes_mode_values_and_refuses_other_spelling() -> None:
    key = make_key(tier="personal", binding_mode="dpop")
    assert key.tier is PERSONAL and key.binding_mode is KeyBindingMode.DPOP
    for fields in ({"tier": "Personal"}, {"binding_mode": "Bearer"}):
        with pytest.raises(ValidationError):
            make_key(**fields)


@pytest.mark.parametrize(
    ("tier", "organization_id", "user_id", "expected"),
    [
        (PLATFORM, "o", "u", (False, "Tier 'platform' forbids organization_id")),
        (PLATFORM, None, "u", (False, "Tier 'platform' forbids user_id")),
        (PLATFORM, "", None, (False, "Tier 'platform' forbids organization_id")),
        (PLATFORM, None, None, (True, None)),
        (ORGANIZATION, "o", "u", (False, "Tier 'organization' forbids user_id")),
        (ORGANIZATION, "o", None, (True, None)),
        (ORGANIZATION, "", None, (True, None)),
        (PERSONAL, None, "u", (False, "Tier 'personal' requires organization_id")),
        (PERSONAL, "o", None, (False, "Tier 'personal' requires user_id")),
        (PERSONAL, "o", "u", (True, None)),
    ],
)
def test_validate_tier_constraints(
    tier: ApiKeyTier,
    organization_id: str | None,
    user_id: str | None,
    expected: tuple[bool, str | None],
) -> None:
    key = make_key(tier=tier, organization_id=organization_id, user_id=user_id)
    assert key.validate_tier_constraints() == expected


def test_validate_tier_constraints_after_assigning_plain_string() -> None:
    key = make_key(organization_id="o")
    key.tier = "platform"  # type: ignore[assignment]
    assert key.validate_tier_constraints() == (False, "Tier 'platform' forbids organization_id")


@pytest.mark.parametrize(
    ("expires_at", "expected"),
    [
        (None, False),
        (datetime.now(timezone.utc) - timedelta(seconds=1), True),
        (datetime.now(timezone.utc) + timedelta(hours=1), False),
        # Naive UTC as the native store hands it on.
        (datetime.now(timezone.utc).replace(tzinfo=None) - timedelta(seconds=1), True),
        (datetime.now(timezone.utc).replace(tzinfo=None) + timedelta(hours=1), False),
    ],
)
def test_is_expired(expires_at: datetime | None, expected: bool) -> None:
    assert make_key(expires_at=expires_at).is_expired() is expected


def test_revoked_key_without_expiry_is_not_expired() -> None:
    key = make_key(is_active=False, revoked_at=datetime.now(timezone.utc))
    assert key.is_expired() is False


@pytest.mark.parametrize(
    ("granted", "scope", "expected"),
    [
        (["*"], "keys:create", True),
        (["calendar:*"], "calendar:read", True),
        (["calendar:*"], "api:read", False),
        (["*:read"], "api:read", True),
        (["*:read"], "api:write", False),
        (["*:*"], "keys:create", False),
        (["*:read"], "read", False),
        (["read"], "read", True),
        ([], "read", False),
    ],
)
def test_has_scope_on_both_records(granted: list[str], scope: str, expected: bool) -> None:
    assert make_key(scopes=granted).has_scope(scope) is expected
    assert make_identity(ORGANIZATION, granted).has_scope(scope) is expected


@pytest.mark.parametrize(
    ("parent", "children", "expected"),
    [
        (["calendar:read"], [], True),
        (["*:read"], ["calendar:read", "api:read"], True),
        (["calendar:read"], ["calendar:read", "api:read"], False),
        (["calendar:read"], ["calendar:*"], False),
        (["*"], ["calendar:*", "*:read", "*"], True),
        (["calendar:*"], ["calendar:*", "calendar:write"], True),
        # Escalation: a wildcard child needs "*" or the identical scope in the parent.
        (["*:*"], ["calendar:*"], False),
        (["*:*"], ["*:read"], False),
        (["calendar:*"], ["*:read"], False),
        (["*:read"], ["*"], False),
        (["*:read"], ["*:read"], True),
    ],
)
def test_can_create_child_with_scopes(
    parent: list[str], children: list[str], expected: bool
) -> None:
    assert make_key(scopes=parent).can_create_child_with_scopes(children) is expected


def test_has_any_scope() -> None:
    identity = make_identity(ORGANIZATION, ["calendar:*"])
    assert identity.has_any_scope([]) is False
    assert identity.has_any_scope(["api:read", "calendar:read"]) is True
    assert identity.has_any_scope(["api:read"]) is False


@pytest.mark.parametrize(
    ("mode", "expected"),
    [("bearer", False), ("dpop", True), ("signature", True), ("mtls", True)],
)
def test_requires_proof_property(mode: str, expected: bool) -> None:
    identity = ApiKeyIdentity(api_key_id="k", name="n", binding_mode=mode)
    assert identity.requires_proof is expected


@pytest.mark.parametrize(
    ("tier", "scopes", "can_create_keys", "creatable"),
    [
        (PLATFORM, ["keys:create"], True, {PLATFORM, ORGANIZATION, PERSONAL}),
        (PLATFORM, ["api:read"], False, set()),
        (ORGANIZATION, ["keys:create"], True, {ORGANIZATION, PERSONAL}),
        (ORGANIZATION, ["*"], True, {ORGANIZATION, PERSONAL}),
        (ORGANIZATION, ["keys:*"], True, {ORGANIZATION, PERSONAL}),
        (ORGANIZATION, ["*:create"], True, {ORGANIZATION, PERSONAL}),
        (PERSONAL, ["keys:create"], False, set()),
        (PERSONAL, ["*"], False, set()),
    ],
)
def test_identity_key_creation_rules(
    tier: ApiKeyTier, scopes: list[str], can_create_keys: bool, creatable: set[ApiKeyTier]
) -> None:
    identity = make_identity(tier, scopes)
    assert identity.can_create_keys() is can_create_keys
    assert {target for target in ApiKeyTier if identity.can_create_tier(target)} == creatable
    assert (
        identity.is_platform_tier(),
        identity.is_organization_tier(),
        identity.is_personal_tier(),
    ) == (tier is PLATFORM, tier is ORGANIZATION, tier is PERSONAL)
