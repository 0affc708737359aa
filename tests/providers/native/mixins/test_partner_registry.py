"""The native SSO partner registry on real PostgreSQL, with requests signed here by plain hmac."""

from __future__ import annotations

import hashlib
import hmac
import logging
import re
import uuid
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from pydantic import ValidationError as PydanticValidationError
from sqlalchemy import select, text

from kavex.core.crypto_config import CryptoConfig
from kavex.core.exceptions import ConfigurationError
from kavex.core.types.organization import Organization
from kavex.core.types.result import ErrorCode, Result
from kavex.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    SSOMode,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)
from kavex.providers.native.crypto import AesGcmEncryption
from kavex.providers.native.mixins.partner_registry import (
    NativePartnerRegistryMixin,
    PostgreSQLPartnerRegistryMixin,
)
from kavex.providers.native.models import SSOPartnerModel

LOGGER = "kavex.providers.native.mixins.partner_registry"
TOKEN = r"[A-Za-z0-9_-]"


def sign(secret: str, timestamp: str, consumer_key: str, payload: str) -> str:
    message = f"{timestamp}|{consumer_key}|{payload}".encode()
    return hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()


def stamp(seconds_from_now: float = 0) -> str:
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds_from_now)).isoformat()


def unique(name: str = "Partner") -> str:
    return f"{name} {uuid.uuid4().hex[:8]}"


@pytest.fixture
def registry(make_native_provider: Callable[..., Any]) -> Any:
    return make_native_provider(NativePartnerRegistryMixin)


async def register(registry: Any, **fields: Any) -> Any:
    result = await registry.register_partner(
        SSOPartnerCreate(partner_name=fields.pop("partner_name", unique()), **fields)
    )
    return result.value


async def row(registry: Any, partner_id: str) -> SSOPartnerModel:
    async with registry._session_factory() as session:
        return (
            await session.execute(select(SSOPartnerModel).where(SSOPartnerModel.id == partner_id))
        ).scalar_one()


async def set_columns(registry: Any, partner_id: str, **values: Any) -> None:
    assignments = ", ".join(f"{column} = :{column}" for column in values)
    async with registry._session_factory() as session:
        await session.execute(
            text(f"UPDATE sso_partners SET {assignments} WHERE id = :id"),
            {**values, "id": partner_id},
        )
        await session.commit()


async def check(
    registry: Any,
    issued: Any,
    secret: str | None = None,
    *,
    timestamp: str | None = None,
    payload: str = '{"user": "u-1"}',
    **request: Any,
) -> Result[Any]:
    timestamp = timestamp or stamp()
    signature = sign(secret or issued.consumer_secret, timestamp, issued.consumer_key, payload)
    return await registry.validate_partner_signature(
        issued.consumer_key, signature, payload, timestamp, **request
    )


def code(result: Result[Any]) -> ErrorCode:
    return result.error.code


# Registration and look-up


async def test_registration_issues_credentials_once(
    registry: Any, caplog: pytest.LogCaptureFixture
) -> None:
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = await register(registry, sso_mode=SSOMode.BOTH, org_id=None)
    second = await register(registry)
    assert re.fullmatch(f"sso_{TOKEN}{{22}}", first.consumer_key)
    assert re.fullmatch(f"{TOKEN}{{43}}", first.consumer_secret)
    assert first.consumer_key != second.consumer_key
    assert first.consumer_secret != second.consumer_secret
    partner = first.partner
    assert partner.consumer_key == first.consumer_key and partner.is_active
    assert partner.updated_at is None and partner.created_at is not None
    assert partner.created_at.tzinfo is timezone.utc
    assert abs(partner.created_at - datetime.now(timezone.utc)) < timedelta(minutes=1)
    assert uuid.UUID(partner.id).version == 4
    stored = await row(registry, partner.id)
    assert stored.consumer_secret_hash.startswith("$2b$04$")
    assert first.consumer_secret not in (stored.consumer_secret_encrypted or "")
    assert registry._get_encryption_backend().decrypt(stored.consumer_secret_encrypted) == (
        first.consumer_secret
    )
    assert repr(first).count(first.consumer_secret) == 0
    [line] = [r for r in caplog.records if r.name == LOGGER]
    assert line.getMessage() == "Registered SSO partner"
    assert (line.partner_id, line.org_id, line.sso_mode) == (partner.id, None, "both")
    assert first.consumer_key not in caplog.text and first.consumer_secret not in caplog.text


async def test_registration_stores_lists_by_their_null_rules(registry: Any) -> None:
    empty = await register(registry, allowed_origins=[], metadata={}, allowed_email_domains=[])
    stored = await row(registry, empty.partner.id)
    assert stored.allowed_origins_json == "[]" and stored.metadata_json is None
    assert stored.allowed_email_domains_json == "[]" and stored.allowed_roles_json is None
    assert empty.partner.allowed_origins == [] and empty.partner.metadata == {}
    assert empty.partner.allowed_email_domains == [] and empty.partner.allowed_roles is None
    unlimited = await register(registry)
    stored = await row(registry, unlimited.partner.id)
    assert stored.allowed_origins_json is None and unlimited.partner.allowed_origins is None
    full = await register(
        registry,
        allowed_origins=["https://a.example"],
        metadata={"z": "é", "a": 1},
        allowed_source_ips=["192.0.2.0/24"],
        allowed_roles=["viewer"],
        max_users=0,
        partner_name="  Spaced  ",
    )
    stored = await row(registry, full.partner.id)
    assert stored.metadata_json == '{"z": "\\u00e9", "a": 1}'
    assert stored.allowed_source_ips_json == '["192.0.2.0/24"]'
    assert (full.partner.max_users, full.partner.partner_name) == (0, "  Spaced  ")
    assert full.partner.metadata == {"z": "é", "a": 1}


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"allowed_email_domains": [""]}, "allowed_email_domains entries must not be empty"),
        ({"allowed_origins": [""]}, "allowed_origins entries must not be empty"),
        (
            {"allowed_origins": ["ftp://a.example"]},
            "Invalid origin in allowed_origins: ftp://a.example (must be http/https URL)",
        ),
        ({"allowed_source_ips": ["nonsense"]}, "Invalid CIDR in allowed_source_ips: nonsense"),
        ({"allowed_roles": [" "]}, "allowed_roles entries must not be empty"),
        (
            {"allowed_email_domains": ["\u212aelvin.example"]},
            "allowed_email_domains entry is not a domain name IDNA can encode: "
            "'\u212aelvin.example'",
        ),
        (
            {"metadata": {"k": "x" * 65536}},
            "metadata exceeds maximum serialized size of 65536 bytes",
        ),
        ({"partner_name": "  "}, "partner_name must not be empty"),
        ({"partner_name": "x" * 256}, "partner_name exceeds maximum length of 255"),
        ({"max_users": -3}, "max_users must not be negative"),
    ],
)
async def test_registration_applies_the_checks_of_an_update(
    registry: Any, fields: dict[str, Any], message: str
) -> None:
    fields = {"partner_name": unique(), **fields}
    refused = await registry.register_partner(SSOPartnerCreate(**fields))
    assert code(refused) is ErrorCode.VALIDATION_ERROR and refused.error.message == message
    async with registry._session_factory() as session:
        stored = await session.execute(
            select(SSOPartnerModel).where(SSOPartnerModel.partner_name == fields["partner_name"])
        )
        assert stored.first() is None
    try:
        update = SSOPartnerUpdate(**fields)
    except PydanticValidationError:
        return  # the update record refuses a long name and a negative quota itself
    issued = await register(registry)
    updated = await registry.update_partner(issued.partner.id, update)
    assert updated.error.message == message


async def test_names_are_unique_per_organisation(registry: Any) -> None:
    name = unique()
    await register(registry, partner_name=name, org_id="org-a")
    duplicate = await registry.register_partner(SSOPartnerCreate(partner_name=name, org_id="org-a"))
    assert code(duplicate) is ErrorCode.PARTNER_ALREADY_EXISTS
    assert duplicate.error.message == f"Partner '{name}' already exists for this organization"
    assert (
        await registry.register_partner(SSOPartnerCreate(partner_name=name, org_id="org-b"))
    ).is_ok
    # Global partners never collide under the constraint.
    global_name = unique()
    for _ in range(2):
        assert (await registry.register_partner(SSOPartnerCreate(partner_name=global_name))).is_ok


async def test_a_consumer_key_clash_is_an_internal_error(
    registry: Any, caplog: pytest.LogCaptureFixture
) -> None:
    taken = (await register(registry)).consumer_key
    registry._generate_consumer_key = lambda: taken
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        clash = await registry.register_partner(SSOPartnerCreate(partner_name=unique()))
    assert code(clash) is ErrorCode.INTERNAL_ERROR
    assert clash.error.message == "Failed to register partner due to an unexpected database error"
    [line] = caplog.records
    assert line.getMessage() == "Unexpected IntegrityError during partner register"
    assert line.sqlstate == "23505" and "consumer_key" in line.constraint_name


class _DriverError(Exception):
    def __init__(self, **attributes: Any) -> None:
        super().__init__("driver text")
        self.__dict__.update(attributes)


def test_driver_error_metadata_is_the_constraint_then_the_sqlstate() -> None:
    error = _DriverError(orig=_DriverError(sqlstate="23505", constraint_name="c"))
    assert NativePartnerRegistryMixin._extract_pg_error_metadata(error) == ("c", "23505")


class _Organizations:
    def __init__(self, *known: str) -> None:
        self.known = known

    async def get_organization(self, organization_id: str) -> Organization | None:
        if organization_id not in self.known:
            return None
        return Organization(id=organization_id, name="Org", slug=organization_id)


async def test_organisation_ids_are_checked_when_a_provider_is_wired(
    make_native_provider: Callable[..., Any], caplog: pytest.LogCaptureFixture
) -> None:
    wired = make_native_provider(NativePartnerRegistryMixin)
    wired._get_organization_provider = lambda: _Organizations("org-known")
    missing = await wired.register_partner(SSOPartnerCreate(partner_name=unique(), org_id="nope"))
    assert code(missing) is ErrorCode.ORGANIZATION_NOT_FOUND
    assert missing.error.message == "Organization 'nope' not found"
    assert (await wired.list_partners(organization_id="nope")).value == []
    assert (
        await wired.register_partner(SSOPartnerCreate(partner_name=unique(), org_id="org-known"))
    ).is_ok
    unwired = [make_native_provider(NativePartnerRegistryMixin) for _ in range(2)]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        await register(unwired[0])
        await register(unwired[0], org_id="o-1")
        await register(unwired[0], org_id="o-2")
        await register(unwired[1], org_id="o-3")
    warnings = [r.getMessage() for r in caplog.records]
    assert len(warnings) == 2 and warnings[0].startswith("register_partner received org_id='o-1'")


async def test_registration_and_rotation_need_an_encryption_backend(
    make_native_provider: Callable[..., Any], registry: Any
) -> None:
    issued = await register(registry)
    bare = make_native_provider(
        NativePartnerRegistryMixin,
        encryption_key=None,
        enable_partner_registry=False,
        enable_third_party_provider=False,
    )
    with pytest.raises(ConfigurationError, match="encryption_key") as caught:
        await bare.register_partner(SSOPartnerCreate(partner_name=unique()))
    assert "KAVEX_CRYPTO_ENCRYPTION_KEYS" in caught.value.message
    with pytest.raises(ConfigurationError, match="encryption_key"):
        await bare.rotate_consumer_secret(issued.partner.id)
    # Nothing changed: the partner still verifies with the secret it had.
    assert (await check(registry, issued)).is_ok
    # Without a backend a signature cannot be checked at all.
    refused = await check(bare, issued)
    assert code(refused) is ErrorCode.CONFIGURATION_ERROR
    assert refused.error.message.startswith("encryption_key or crypto_config with encryption_keys")


async def test_look_up_by_consumer_key(registry: Any) -> None:
    issued = await register(registry)
    assert (await registry.get_partner_by_consumer_key(issued.consumer_key)).value == issued.partner
    assert (await registry.deactivate_partner(issued.partner.id)).value is True
    inactive = (await registry.get_partner_by_consumer_key(issued.consumer_key)).value
    assert inactive.is_active is False
    # The key's first characters are the caller's: an unprintable one shows escaped.
    for key, shown in [
        ("sso_unknownkey", "sso_unkn"),
        ("abc", "abc"),
        ("sso_\x00nul", "sso_\\x00nul"),
        ("sso_\ud800", "sso_\\ud800"),
    ]:
        missing = await registry.get_partner_by_consumer_key(key)
        assert code(missing) is ErrorCode.PARTNER_NOT_FOUND
        assert missing.error.message == f"Partner not found for consumer_key: {shown}..."


# Origins


async def test_narrowing_the_origins_to_none_admits_no_origin(registry: Any) -> None:
    issued = await register(registry, allowed_origins=["https://a.example"])
    partner_id = issued.partner.id

    async def origin(request_origin: str) -> ErrorCode | None:
        outcome = await check(registry, issued, request_origin=request_origin)
        return None if outcome.is_ok else code(outcome)

    assert await origin("https://b.example") is ErrorCode.ORIGIN_NOT_ALLOWED
    narrowed = await registry.update_partner(partner_id, SSOPartnerUpdate(allowed_origins=[]))
    assert narrowed.value.allowed_origins == []
    assert (await row(registry, partner_id)).allowed_origins_json == "[]"
    for refused in ("https://a.example", "https://b.example", ""):
        assert await origin(refused) is ErrorCode.ORIGIN_NOT_ALLOWED, refused
    assert (await check(registry, issued)).is_ok  # a request that names no origin
    # Only the explicit marker lifts the limit.
    cleared = await registry.update_partner(
        partner_id, SSOPartnerUpdate(allowed_origins=CLEAR_PARTNER_FIELD)
    )
    assert cleared.value.allowed_origins is None
    assert (await row(registry, partner_id)).allowed_origins_json is None
    assert await origin("https://b.example") is None


# Signed requests


async def test_signed_requests(registry: Any) -> None:
    issued = await register(registry)
    ok = await check(registry, issued)
    assert ok.value == issued.partner and (await check(registry, issued)).is_ok
    timestamp = stamp()
    refusals = {
        "wrong secret": await check(registry, issued, "not-the-secret"),
        "upper-case hex": await registry.validate_partner_signature(
            issued.consumer_key,
            sign(issued.consumer_secret, timestamp, issued.consumer_key, "p").upper(),
            "p",
            timestamp,
        ),
        "non-ASCII signature": await registry.validate_partner_signature(
            issued.consumer_key, "é" * 64, "p", timestamp
        ),
        "non-ASCII key": await registry.validate_partner_signature(
            issued.consumer_key + "é", "00", "p", timestamp
        ),
        "payload not text": await registry.validate_partner_signature(
            issued.consumer_key, "0" * 64, "\ud800", timestamp
        ),
        "another form of the same instant": await registry.validate_partner_signature(
            issued.consumer_key,
            sign(issued.consumer_secret, timestamp, issued.consumer_key, "p"),
            "p",
            timestamp.replace("+00:00", "Z"),
        ),
    }
    for name, refused in refusals.items():
        assert code(refused) is ErrorCode.INVALID_PARTNER_SIGNATURE, name
        assert refused.error.message == "Invalid HMAC signature"


@pytest.mark.parametrize(
    ("timestamp", "tolerance", "expected"),
    [
        (lambda: stamp(200), 300, None),
        (lambda: stamp(-290), 300, None),
        (
            lambda: stamp(400),
            300,
            (ErrorCode.SIGNATURE_EXPIRED, r"Signature expired: age 400s exceeds tolerance 300s"),
        ),
        (lambda: stamp(-20), 10, (ErrorCode.SIGNATURE_EXPIRED, r"age 20s exceeds tolerance 10s")),
        (lambda: stamp(-5), -1, (ErrorCode.SIGNATURE_EXPIRED, r"tolerance -1s")),
        (
            lambda: datetime.now(timezone.utc).replace(tzinfo=None).isoformat(),
            300,
            None,
        ),
        (
            # The same wall-clock time seven hours east of UTC is seven hours earlier.
            lambda: (
                datetime.now(timezone.utc).replace(tzinfo=timezone(timedelta(hours=7))).isoformat()
            ),
            300,
            (ErrorCode.SIGNATURE_EXPIRED, r"age 25200s"),
        ),
        (
            lambda: "yesterday",
            300,
            (ErrorCode.VALIDATION_ERROR, r"^Invalid timestamp format: yesterday$"),
        ),
        (
            lambda: "0001-01-01T00:00:00+23:59",
            300,
            (ErrorCode.SIGNATURE_EXPIRED, r"^Signature expired"),
        ),
        (
            lambda: "9999-12-31T23:59:59-23:59",
            300,
            (ErrorCode.SIGNATURE_EXPIRED, r"^Signature expired"),
        ),
    ],
)
async def test_timestamp_window(
    registry: Any,
    timestamp: Callable[[], str],
    tolerance: int,
    expected: tuple[ErrorCode, str] | None,
) -> None:
    issued = await register(registry)
    outcome = await check(registry, issued, timestamp=timestamp(), tolerance_seconds=tolerance)
    if expected is None:
        assert outcome.is_ok
        return
    assert code(outcome) is expected[0]
    assert re.search(expected[1], outcome.error.message)


async def test_refusal_order(registry: Any) -> None:
    issued = await register(registry, allowed_email_domains=["example.com"])
    # A bad signature is reported before a refused e-mail domain.
    wrong = await check(registry, issued, "wrong", email="a@other.org")
    assert code(wrong) is ErrorCode.INVALID_PARTNER_SIGNATURE
    late = await check(registry, issued, "wrong", timestamp=stamp(-1000))
    assert code(late) is ErrorCode.SIGNATURE_EXPIRED
    await registry.deactivate_partner(issued.partner.id)
    inactive = await check(registry, issued, timestamp=stamp(-1000))
    assert code(inactive) is ErrorCode.PARTNER_INACTIVE
    assert inactive.error.message == "Partner is inactive"
    missing = await registry.validate_partner_signature("sso_nobody_at_all", "00", "p", stamp())
    assert code(missing) is ErrorCode.PARTNER_NOT_FOUND
    assert missing.error.message == "Partner not found for consumer_key: sso_nobo..."


@pytest.mark.parametrize(
    ("lists", "request_facts", "expected"),
    [
        ({"allowed_email_domains": ["example.com"]}, {"email": "a@EXAMPLE.com"}, None),
        (
            {"allowed_email_domains": ["kelvin.example"]},
            {"email": "a@\u212aelvin.example"},
            ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
        ),
        (
            {"allowed_email_domains": ["b\u00fccher.example"]},
            {"email": "a@xn--bcher-kva.example"},
            None,
        ),
        (
            {"allowed_email_domains": ["example.com"]},
            {"email": "a@other.org"},
            ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
        ),
        (
            {"allowed_email_domains": []},
            {"email": "a@example.com"},
            ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
        ),
        (
            {"allowed_origins": ["https://a.example"]},
            {"request_origin": "https://A.example/"},
            None,
        ),
        (
            {"allowed_origins": ["https://a.example"]},
            {"request_origin": "https://b.example"},
            ErrorCode.ORIGIN_NOT_ALLOWED,
        ),
        ({"allowed_source_ips": ["192.0.2.0/24"]}, {"source_ip": "192.0.2.9"}, None),
        (
            {"allowed_source_ips": ["192.0.2.0/24"]},
            {"source_ip": "198.51.100.1"},
            ErrorCode.SOURCE_IP_NOT_ALLOWED,
        ),
        (
            {"allowed_source_ips": ["192.0.2.0/24"]},
            {"source_ip": "nonsense"},
            ErrorCode.VALIDATION_ERROR,
        ),
        ({"allowed_source_ips": []}, {}, None),
        ({"allowed_origins": []}, {}, None),
        (
            {"allowed_origins": []},
            {"request_origin": "https://a.example"},
            ErrorCode.ORIGIN_NOT_ALLOWED,
        ),
        (
            # A network registration refuses, as a row stored before that check may hold it.
            {"allowed_email_domains": ["example.com"], "allowed_source_ips_json": '["bad-entry"]'},
            {"email": "a@other.org", "source_ip": "192.0.2.9"},
            ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED,
        ),
    ],
)
async def test_restrictions_apply_after_the_signature(
    registry: Any,
    lists: dict[str, Any],
    request_facts: dict[str, str],
    expected: ErrorCode | None,
    caplog: pytest.LogCaptureFixture,
) -> None:
    columns = {name: value for name, value in lists.items() if name.endswith("_json")}
    issued = await register(
        registry, **{name: value for name, value in lists.items() if name not in columns}
    )
    if columns:
        await set_columns(registry, issued.partner.id, **columns)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        outcome = await check(registry, issued, **request_facts)
    if expected is None:
        assert outcome.value == issued.partner
    else:
        assert code(outcome) is expected
    # The e-mail refusal comes first, so the malformed network entry is never looked at.
    assert "bad-entry" not in caplog.text


@pytest.mark.parametrize("unreadable", ["not json", '{"a": 1}', "null", "[1, 2]", "", "[" * 100000])
async def test_unreadable_allowlists_deny(
    registry: Any, unreadable: str, caplog: pytest.LogCaptureFixture
) -> None:
    issued = await register(registry)
    await set_columns(
        registry,
        issued.partner.id,
        allowed_email_domains_json=unreadable,
        allowed_source_ips_json=unreadable,
        allowed_origins_json=unreadable,
        allowed_roles_json=unreadable,
    )
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        partner = (await registry.get_partner_by_consumer_key(issued.consumer_key)).value
    assert partner.allowed_email_domains == [] and partner.allowed_source_ips == []
    assert partner.allowed_roles == [] and partner.allowed_origins == []
    assert f"Failed to parse allowed_source_ips JSON for partner {issued.partner.id}" in caplog.text
    for facts, refused in (
        ({"email": "a@example.com"}, ErrorCode.EMAIL_DOMAIN_NOT_ALLOWED),
        ({"source_ip": "192.0.2.1"}, ErrorCode.SOURCE_IP_NOT_ALLOWED),
    ):
        assert code(await check(registry, issued, **facts)) is refused
    origin = await check(registry, issued, request_origin="https://a.example")
    assert code(origin) is ErrorCode.ORIGIN_NOT_ALLOWED
    assert (await check(registry, issued)).is_ok


async def test_stored_secret_forms(registry: Any, caplog: pytest.LogCaptureFixture) -> None:
    issued = await register(registry)
    stored = (await row(registry, issued.partner.id)).consumer_secret_encrypted
    assert stored is not None and stored.startswith("v1:")
    # A copy stored without its version prefix was made under key version 1.
    await set_columns(registry, issued.partner.id, consumer_secret_encrypted=stored[3:])
    assert (await check(registry, issued)).is_ok
    await set_columns(registry, issued.partner.id, consumer_secret_encrypted="v1:damaged")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        damaged = await check(registry, issued)
    assert code(damaged) is ErrorCode.INTERNAL_ERROR
    assert damaged.error.message == "Failed to decrypt consumer secret"
    [line] = caplog.records
    assert line.getMessage() == "Failed to decrypt consumer secret"
    assert line.partner_id == issued.partner.id and line.exc_info is None
    await set_columns(registry, issued.partner.id, consumer_secret_encrypted=None)
    legacy = await check(registry, issued)
    assert code(legacy) is ErrorCode.CONFIGURATION_ERROR
    assert (
        legacy.error.message == "Partner has no encrypted secret — cannot validate HMAC signature"
    )


async def test_partners_under_aes_gcm(make_native_provider: Callable[..., Any]) -> None:
    keys = {1: AesGcmEncryption.generate_key()}
    gcm = make_native_provider(
        NativePartnerRegistryMixin,
        encryption_key=None,
        crypto_config=CryptoConfig(
            bcrypt_rounds=4, encryption_keys=keys, encryption_algorithm="aes-256-gcm"
        ),
    )
    issued = await register(gcm)
    assert (await check(gcm, issued)).is_ok
    rotated = (await gcm.rotate_consumer_secret(issued.partner.id, 60)).value
    assert (await check(gcm, issued)).is_ok and (await check(gcm, rotated)).is_ok


@pytest.fixture(params=["fernet", "aes-256-gcm"])
def any_backend_registry(request: Any, make_native_provider: Callable[..., Any]) -> Any:
    if request.param == "fernet":
        return make_native_provider(NativePartnerRegistryMixin)
    return make_native_provider(
        NativePartnerRegistryMixin,
        encryption_key=None,
        crypto_config=CryptoConfig(
            bcrypt_rounds=4,
            encryption_keys={1: AesGcmEncryption.generate_key()},
            encryption_algorithm="aes-256-gcm",
        ),
    )


async def test_a_secret_copied_from_another_partner_signs_nothing(
    any_backend_registry: Any, caplog: pytest.LogCaptureFixture
) -> None:
    registry = any_backend_registry
    mine = await register(registry, org_id="org-a")
    theirs = await register(registry, org_id="org-b")
    own = (await row(registry, mine.partner.id)).consumer_secret_encrypted
    copied = (await row(registry, theirs.partner.id)).consumer_secret_encrypted
    await set_columns(registry, mine.partner.id, consumer_secret_encrypted=copied)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        refused = await check(registry, mine, theirs.consumer_secret)
    assert code(refused) is ErrorCode.INTERNAL_ERROR
    assert mine.partner.id in {getattr(line, "partner_id", None) for line in caplog.records}
    assert theirs.consumer_secret not in caplog.text
    # As the replaced secret of a rotation with grace it signs nothing either.
    await set_columns(registry, mine.partner.id, consumer_secret_encrypted=own)
    rotated = (await registry.rotate_consumer_secret(mine.partner.id, 600)).value
    await set_columns(registry, mine.partner.id, previous_secret_encrypted=copied)
    assert (await check(registry, mine, theirs.consumer_secret)).is_err
    assert (await check(registry, rotated)).is_ok
    assert (await check(registry, theirs)).is_ok


async def test_secrets_sealed_before_they_were_bound_keep_working(
    any_backend_registry: Any,
) -> None:
    registry = any_backend_registry
    backend = registry._get_encryption_backend()
    mine = await register(registry)
    theirs = await register(registry)
    # The form every copy had before: sealed with no associated data.
    await set_columns(
        registry, mine.partner.id, consumer_secret_encrypted=backend.encrypt(mine.consumer_secret)
    )
    assert (await check(registry, mine)).value.id == mine.partner.id
    # Such a copy moved to another partner's row is refused by that row's hash.
    await set_columns(
        registry,
        mine.partner.id,
        consumer_secret_encrypted=backend.encrypt(theirs.consumer_secret),
    )
    assert code(await check(registry, mine, theirs.consumer_secret)) is ErrorCode.INTERNAL_ERROR
    if backend.supports_aad:
        stored = (await row(registry, theirs.partner.id)).consumer_secret_encrypted
        with pytest.raises(ConfigurationError):
            backend.decrypt(stored)  # new copies are bound to their partner's id


# Rotation


async def test_rotation_without_grace(registry: Any, caplog: pytest.LogCaptureFixture) -> None:
    issued = await register(registry)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        rotated = (await registry.rotate_consumer_secret(issued.partner.id)).value
    assert rotated.consumer_key == issued.consumer_key
    assert rotated.consumer_secret != issued.consumer_secret
    assert rotated.partner.created_at == issued.partner.created_at
    assert rotated.partner.updated_at is not None
    assert (await check(registry, rotated)).is_ok
    assert code(await check(registry, issued)) is ErrorCode.INVALID_PARTNER_SIGNATURE
    [line] = [r for r in caplog.records if r.name == LOGGER]
    assert line.getMessage() == "Rotated consumer secret for SSO partner"
    assert (line.partner_id, line.grace_period_seconds) == (issued.partner.id, None)
    assert rotated.consumer_secret not in caplog.text


async def test_rotation_with_grace(registry: Any) -> None:
    issued = await register(registry)
    rotated = (await registry.rotate_consumer_secret(issued.partner.id, 604800)).value
    assert (await check(registry, issued)).is_ok and (await check(registry, rotated)).is_ok
    stored = await row(registry, issued.partner.id)
    assert stored.previous_secret_expires_at is not None
    expected_expiry = datetime.now(timezone.utc).replace(tzinfo=None) + timedelta(days=7)
    assert abs(stored.previous_secret_expires_at - expected_expiry) < timedelta(minutes=1)
    # Once the grace period is over the old secret is refused and the look-up clears it.
    await set_columns(
        registry,
        issued.partner.id,
        previous_secret_expires_at=datetime.now(timezone.utc).replace(tzinfo=None),
    )
    assert code(await check(registry, issued)) is ErrorCode.INVALID_PARTNER_SIGNATURE
    cleared = await row(registry, issued.partner.id)
    assert (
        cleared.previous_secret_hash,
        cleared.previous_secret_encrypted,
        cleared.previous_secret_expires_at,
    ) == (None, None, None)
    assert (await check(registry, rotated)).is_ok


async def test_rotations_never_revive_an_older_secret(registry: Any) -> None:
    original = await register(registry)
    first = (await registry.rotate_consumer_secret(original.partner.id, 3600)).value
    second = (await registry.rotate_consumer_secret(original.partner.id, 3600)).value
    assert code(await check(registry, original)) is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert (await check(registry, first)).is_ok and (await check(registry, second)).is_ok
    # A rotation without grace ends the open grace period at once.
    third = (await registry.rotate_consumer_secret(original.partner.id, 0)).value
    for old in (original, first, second):
        assert code(await check(registry, old)) is ErrorCode.INVALID_PARTNER_SIGNATURE
    assert (await check(registry, third)).is_ok
    stored = await row(registry, original.partner.id)
    assert stored.previous_secret_hash is None and stored.previous_secret_expires_at is None
    # A replaced secret without an encrypted copy leaves none behind, not an older one.
    await registry.rotate_consumer_secret(original.partner.id, 3600)
    await set_columns(registry, original.partner.id, consumer_secret_encrypted=None)
    await registry.rotate_consumer_secret(original.partner.id, 3600)
    assert (await row(registry, original.partner.id)).previous_secret_encrypted is None


async def test_the_grace_clean_up_only_clears_what_it_read(registry: Any) -> None:
    issued = await register(registry)
    await registry.rotate_consumer_secret(issued.partner.id, 3600)
    await set_columns(registry, issued.partner.id, previous_secret_expires_at=datetime(2000, 1, 1))
    stale = await row(registry, issued.partner.id)
    # A rotation commits fresh grace data between the look-up and the clean-up.
    fresh = (await registry.rotate_consumer_secret(issued.partner.id, 3600)).value
    async with registry._session_factory() as session:
        await registry._cleanup_expired_partner_grace_period(session, stale)
    kept = await row(registry, issued.partner.id)
    assert (
        kept.previous_secret_expires_at is not None
        and kept.previous_secret_expires_at > datetime(2001, 1, 1)
    )
    assert (await check(registry, fresh)).is_ok


@pytest.mark.parametrize(
    ("grace", "message"),
    [
        (-1, "grace_period_seconds must be non-negative"),
        (
            604801,
            "grace_period_seconds 604801 exceeds maximum allowed value of 604800 seconds (7 days)",
        ),
    ],
)
async def test_rotation_grace_bounds(registry: Any, grace: int, message: str) -> None:
    with pytest.raises(ValueError) as caught:
        await registry.rotate_consumer_secret("no-such-partner", grace)
    assert str(caught.value) == message


async def test_rotation_of_unknown_and_inactive_partners(registry: Any) -> None:
    missing = await registry.rotate_consumer_secret("no-such-partner")
    assert code(missing) is ErrorCode.PARTNER_NOT_FOUND
    assert missing.error.message == "Partner not found: no-such-partner"
    issued = await register(registry)
    await registry.deactivate_partner(issued.partner.id)
    rotated = (await registry.rotate_consumer_secret(issued.partner.id)).value
    assert rotated.partner.is_active is False
    assert code(await check(registry, rotated)) is ErrorCode.PARTNER_INACTIVE


# Activation and listing


async def test_deactivation_and_reactivation(
    registry: Any, caplog: pytest.LogCaptureFixture
) -> None:
    issued = await register(registry)
    await registry.rotate_consumer_secret(issued.partner.id, 3600)
    before = await row(registry, issued.partner.id)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert (await registry.deactivate_partner(issued.partner.id)).value is True
    after = await row(registry, issued.partner.id)
    assert after.is_active is False and after.updated_at is not None
    assert after.updated_at >= before.updated_at
    for column in (
        "consumer_key",
        "consumer_secret_hash",
        "consumer_secret_encrypted",
        "previous_secret_hash",
        "previous_secret_encrypted",
        "previous_secret_expires_at",
    ):
        assert getattr(after, column) == getattr(before, column)
    again = await registry.deactivate_partner(issued.partner.id)
    assert again.error.message == f"Active partner not found: {issued.partner.id}"
    assert (await registry.reactivate_partner(issued.partner.id)).value is True
    active = await registry.reactivate_partner(issued.partner.id)
    assert active.error.message == f"Inactive partner not found: {issued.partner.id}"
    assert code(active) is ErrorCode.PARTNER_NOT_FOUND
    assert (await check(registry, issued)).is_ok
    for operation in (registry.deactivate_partner, registry.reactivate_partner):
        assert code(await operation("missing\x00id")) is ErrorCode.PARTNER_NOT_FOUND
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ["Deactivated SSO partner"]


async def test_listing(make_native_provider: Callable[..., Any]) -> None:
    registry = make_native_provider(NativePartnerRegistryMixin)
    org = f"org-{uuid.uuid4().hex[:8]}"
    older = await register(registry, org_id=org)
    newer = await register(registry, org_id=org)
    global_partner = await register(registry)
    await registry.deactivate_partner(older.partner.id)
    ids = lambda result: [p.id for p in result.value]  # noqa: E731
    assert ids(await registry.list_partners(organization_id=org)) == [
        newer.partner.id,
        older.partner.id,
    ]
    assert ids(await registry.list_partners(organization_id=org, is_active=False)) == [
        older.partner.id
    ]
    assert ids(await registry.list_partners(organization_id=org, is_active=True)) == [
        newer.partner.id
    ]
    everything = ids(await registry.list_partners())
    assert {older.partner.id, newer.partner.id, global_partner.partner.id} <= set(everything)
    assert everything.index(global_partner.partner.id) < everything.index(newer.partner.id)
    assert older.partner.id not in ids(await registry.list_partners(is_active=True))
    assert (await registry.list_partners(organization_id="org-none")).value == []


# Update


async def test_update_applies_only_real_changes(
    registry: Any, caplog: pytest.LogCaptureFixture
) -> None:
    issued = await register(registry, allowed_roles=["viewer"], allowed_source_ips=["10.0.0.0/8"])
    partner_id = issued.partner.id
    unchanged = await registry.update_partner(
        partner_id,
        SSOPartnerUpdate(partner_name=issued.partner.partner_name, sso_mode=SSOMode.IDP_INITIATED),
    )
    assert unchanged.value.updated_at is None
    with caplog.at_level(logging.INFO, logger=LOGGER):
        updated = (
            await registry.update_partner(
                partner_id,
                SSOPartnerUpdate(sso_mode=SSOMode.BOTH, allowed_roles=["admin"], max_users=0),
            )
        ).value
    assert (updated.sso_mode, updated.allowed_roles, updated.max_users) == (
        SSOMode.BOTH,
        ["admin"],
        0,
    )
    assert updated.updated_at is not None
    [line] = [r for r in caplog.records if r.name == LOGGER]
    assert line.getMessage() == "Updated SSO partner"
    assert line.changed_fields == ["allowed_roles", "max_users", "sso_mode"]
    cleared = (
        await registry.update_partner(
            partner_id,
            SSOPartnerUpdate(
                allowed_source_ips=CLEAR_PARTNER_FIELD,
                allowed_email_domains=[],
                allowed_origins=[],
                metadata={},
                partner_name=" Renamed ",
            ),
        )
    ).value
    assert cleared.allowed_source_ips is None and cleared.allowed_email_domains == []
    assert cleared.partner_name == " Renamed " and cleared.allowed_origins == []
    stored = await row(registry, partner_id)
    assert stored.allowed_source_ips_json is None and stored.allowed_email_domains_json == "[]"
    assert stored.allowed_origins_json == "[]" and stored.metadata_json is None
    # The same value again, clearing what is clear, and the same list again change nothing.
    again = await registry.update_partner(
        partner_id,
        SSOPartnerUpdate(
            allowed_source_ips=CLEAR_PARTNER_FIELD, allowed_origins=[], allowed_roles=["admin"]
        ),
    )
    assert again.value.updated_at == cleared.updated_at
    # The credentials and the active flag are untouched by updates.
    assert (await check(registry, issued)).is_ok


async def test_update_refusals(registry: Any) -> None:
    first = await register(registry, org_id="org-update")
    second = await register(registry, org_id="org-update")
    invalid = await registry.update_partner("no-such-partner", SSOPartnerUpdate(partner_name=" "))
    assert code(invalid) is ErrorCode.VALIDATION_ERROR
    missing = await registry.update_partner("no-such-partner", SSOPartnerUpdate(max_users=3))
    assert missing.error.message == "Partner not found: no-such-partner"
    before = await row(registry, second.partner.id)
    clash = await registry.update_partner(
        second.partner.id, SSOPartnerUpdate(partner_name=first.partner.partner_name, max_users=9)
    )
    assert code(clash) is ErrorCode.PARTNER_ALREADY_EXISTS
    assert clash.error.message == (
        f"Partner '{first.partner.partner_name}' already exists for this organization"
    )
    after = await row(registry, second.partner.id)
    assert (after.partner_name, after.max_users, after.updated_at) == (
        before.partner_name,
        before.max_users,
        before.updated_at,
    )
    await registry.deactivate_partner(first.partner.id)
    renamed = (await registry.update_partner(first.partner.id, SSOPartnerUpdate(max_users=1))).value
    assert renamed.is_active is False


async def test_reordered_lists_are_rewritten(registry: Any) -> None:
    issued = await register(
        registry, allowed_email_domains=["a.example", "b.example"], metadata={"x": 1, "y": 2}
    )
    reordered = await registry.update_partner(
        issued.partner.id,
        SSOPartnerUpdate(
            allowed_email_domains=["b.example", "a.example"], metadata={"y": 2, "x": 1}
        ),
    )
    stored = await row(registry, issued.partner.id)
    assert stored.allowed_email_domains_json == '["b.example", "a.example"]'
    assert stored.metadata_json == '{"y": 2, "x": 1}'
    assert reordered.value.updated_at is not None


def test_the_former_name_and_the_placeholders() -> None:
    assert PostgreSQLPartnerRegistryMixin is NativePartnerRegistryMixin
    bare = NativePartnerRegistryMixin()
    for call in (bare._get_hasher, bare._get_encryption_backend):
        with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
            call()
    assert bare._get_organization_provider() is None
