"""The earlier platform's key formats, and the keys issued in their place."""

from __future__ import annotations

import hashlib
import logging
import uuid
from datetime import datetime
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kavex.migration
from kavex.core.types.api_key import ApiKey, ApiKeyTier
from kavex.migration import VESKKeyInfo, VESKMigrator, parse_vesk_client_key, parse_vesk_user_key
from kavex.migration.vesk_adapter import is_vesk_key, parse_vesk_key

UUID = str(uuid.UUID(int=0x1234_5678_9ABC_DEF0_1234_5678_9ABC_DEF0))
CLIENT_KEY = f"sk-client-{UUID}"
USER_KEY = f"sk-user-{UUID}"


class RecordingProvider:
    """Answers ``create_api_key`` with a record and notes every call's keywords in order."""

    def __init__(self, fail: Exception | None = None) -> None:
        self.calls: list[dict[str, Any]] = []
        self.fail = fail

    async def create_api_key(self, **arguments: Any) -> tuple[ApiKey, str]:
        self.calls.append(arguments)
        if self.fail is not None:
            raise self.fail
        record = ApiKey(
            id=f"key-{len(self.calls)}",
            name=arguments["name"],
            key_preview="abcdefgh",
            tier=arguments["tier"],
            organization_id=arguments["organization_id"],
            user_id=arguments.get("user_id"),
            metadata=dict(arguments["metadata"]),
        )
        return record, f"kavex_plain-{len(self.calls)}"


def test_package_surface() -> None:
    assert kavex.migration.__all__ == [
        "VESKKeyInfo",
        "VESKMigrator",
        "parse_vesk_client_key",
        "parse_vesk_user_key",
    ]


@pytest.mark.parametrize(
    ("key", "expected"),
    [
        (CLIENT_KEY, VESKKeyInfo(CLIENT_KEY, "client", UUID, ApiKeyTier.ORGANIZATION)),
        (USER_KEY, VESKKeyInfo(USER_KEY, "user", UUID, ApiKeyTier.PERSONAL)),
        (
            CLIENT_KEY + "\n",
            VESKKeyInfo(CLIENT_KEY + "\n", "client", UUID, ApiKeyTier.ORGANIZATION),
        ),
        (
            "sk-user-" + "-" * 36,
            VESKKeyInfo("sk-user-" + "-" * 36, "user", "-" * 36, ApiKeyTier.PERSONAL),
        ),
        (CLIENT_KEY + "\r\n", None),
        (CLIENT_KEY.upper(), None),
        ("sk-client-" + UUID.replace("a", "A"), None),
        ("SK-CLIENT-" + UUID, None),
        ("sk-client-" + UUID[:-1], None),
        (CLIENT_KEY + "0", None),
        (" " + CLIENT_KEY, None),
        (CLIENT_KEY + " ", None),
        ("", None),
    ],
)
def test_parse_table(key: str, expected: VESKKeyInfo | None) -> None:
    assert parse_vesk_key(key) == expected
    assert is_vesk_key(key) is (expected is not None)
    assert parse_vesk_client_key(key) == (
        expected if expected and expected.key_type == "client" else None
    )
    assert parse_vesk_user_key(key) == (
        expected if expected and expected.key_type == "user" else None
    )


def test_a_parsed_key_does_not_show_the_old_key() -> None:
    info = parse_vesk_key(USER_KEY)
    assert info is not None
    assert UUID not in repr(info) and "user" in repr(info)


@settings(max_examples=200, derandomize=True, deadline=None)
@given(st.text())
def test_any_text_parses_or_is_refused(key: str) -> None:
    info = parse_vesk_key(key)
    assert is_vesk_key(key) is (info is not None)
    if info is not None:
        assert info.original_key == key
        assert len(info.uuid) == 36 and set(info.uuid) <= set("0123456789abcdef-")


@settings(max_examples=100, derandomize=True, deadline=None)
@given(
    st.sampled_from(["sk-client-", "sk-user-"]),
    st.text("0123456789abcdef-", min_size=36, max_size=36),
)
def test_every_identifier_of_the_allowed_alphabet_is_recognised(prefix: str, ident: str) -> None:
    info = parse_vesk_key(prefix + ident)
    assert info is not None and info.uuid == ident


async def test_client_migration_passes_its_arguments_by_keyword() -> None:
    provider = RecordingProvider()
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    expires = datetime(2031, 1, 1)
    record, plain = await migrator.migrate_vesk_client("ci", "org-1", ["api:read"], expires)
    assert (record.id, plain) == ("key-1", "kavex_plain-1")
    [call] = provider.calls
    assert list(call) == ["name", "tier", "organization_id", "scopes", "expires_at", "metadata"]
    assert call["tier"] == ApiKeyTier.ORGANIZATION
    assert (call["scopes"], call["expires_at"]) == (["api:read"], expires)
    metadata = call["metadata"]
    assert list(metadata) == ["migrated_from", "migration_type", "migrated_at"]
    assert metadata["migrated_from"] == "vesk" and metadata["migration_type"] == "client"
    assert metadata["migrated_at"].endswith("+00:00")
    assert migrator.migrated_count == 1


async def test_user_migration_redacts_the_user_in_its_log(caplog: pytest.LogCaptureFixture) -> None:
    provider = RecordingProvider()
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    with caplog.at_level(logging.INFO, logger="kavex.migration.vesk_adapter"):
        await migrator.migrate_vesk_user("dev", "org-1", "user-secret-id")
    [call] = provider.calls
    assert list(call) == [
        "name",
        "tier",
        "organization_id",
        "user_id",
        "scopes",
        "expires_at",
        "metadata",
    ]
    assert call["tier"] == ApiKeyTier.PERSONAL and call["user_id"] == "user-secret-id"
    [line] = caplog.records
    assert line.getMessage() == "Migrated VESK user to Kavex PERSONAL tier"
    assert (line.key_id, line.organization_id, line.user_id) == ("key-1", "org-1", "[REDACTED]")  # type: ignore[attr-defined]
    assert "user-secret-id" not in caplog.text


async def test_by_format_writes_a_digest_of_the_old_identifier() -> None:
    provider = RecordingProvider()
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    mine = {"team": "ops", "migrated_from": "elsewhere"}
    result = await migrator.migrate_vesk_key_by_format(
        CLIENT_KEY, "ci", "org-1", user_id="ignored", metadata=mine
    )
    assert result is not None
    [call] = provider.calls
    assert "user_id" not in call
    assert call["metadata"] is mine
    assert list(mine) == [
        "team",
        "migrated_from",
        "old_vesk_uuid",
        "old_vesk_type",
        "migration_type",
        "migrated_at",
    ]
    digest = hashlib.sha256(UUID.encode()).hexdigest()
    assert (mine["old_vesk_uuid"], mine["old_vesk_type"], mine["migrated_from"]) == (
        digest,
        "client",
        "vesk",
    )
    assert UUID not in repr(result[0])

    again = await migrator.migrate_vesk_key_by_format(USER_KEY, "dev", "org-1", user_id="")
    assert again is not None and provider.calls[1]["user_id"] == ""
    assert provider.calls[1]["metadata"]["old_vesk_uuid"] == digest
    assert migrator.migrated_count == 2
    migrator.reset_counters()
    assert (migrator.migrated_count, migrator.failed_count) == (0, 0)


@pytest.mark.parametrize(
    ("old_key", "shown"), [("abc", "abc..."), ("sk-clientish-key", "sk-clien...")]
)
async def test_by_format_refuses_other_text(
    caplog: pytest.LogCaptureFixture, old_key: str, shown: str
) -> None:
    provider = RecordingProvider()
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    with caplog.at_level(logging.WARNING, logger="kavex.migration.vesk_adapter"):
        assert await migrator.migrate_vesk_key_by_format(old_key, "x", "org-1") is None
    assert caplog.messages == [f"Not a valid VESK key format: {shown}"]
    assert provider.calls == []


async def test_user_key_without_user_is_refused_before_the_provider() -> None:
    provider = RecordingProvider()
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="^user_id is required for VESK user key migration$"):
        await migrator.migrate_vesk_key_by_format(USER_KEY, "dev", "org-1")
    assert provider.calls == []


async def test_a_refused_key_is_counted_as_failed_and_passed_on() -> None:
    provider = RecordingProvider(fail=RuntimeError("store down"))
    migrator = VESKMigrator(provider)  # type: ignore[arg-type]
    with pytest.raises(RuntimeError, match="store down"):
        await migrator.migrate_vesk_client("ci", "org-1")
    assert (migrator.migrated_count, migrator.failed_count) == (0, 1)


async def test_old_keys_are_replaced_in_the_native_store(make_native_provider: Any) -> None:
    from kavex.providers.native.mixins.api_key import NativeApiKeyMixin, TierValidationError
    from tests.support.native_owners import new_owners

    provider = make_native_provider(NativeApiKeyMixin)
    owners = await new_owners(provider)
    migrator = VESKMigrator(provider)
    client = await migrator.migrate_vesk_key_by_format(
        CLIENT_KEY, "ci", owners.org_a, scopes=["api:read", "api:write"]
    )
    user = await migrator.migrate_vesk_key_by_format(
        USER_KEY, "dev", owners.org_a, user_id=owners.user_a
    )
    assert client is not None and user is not None
    for (record, plain), tier in ((client, ApiKeyTier.ORGANIZATION), (user, ApiKeyTier.PERSONAL)):
        identity = await provider.validate_api_key(plain)
        assert identity is not None and (identity.api_key_id, identity.tier) == (record.id, tier)
        stored = await provider.get_api_key(record.id)
        assert stored.metadata["migrated_from"] == "vesk"
        assert stored.metadata["old_vesk_uuid"] == hashlib.sha256(UUID.encode()).hexdigest()
        assert UUID not in stored.model_dump_json()
    # The provider's tier rules judge the user: a personal key needs one.
    with pytest.raises(TierValidationError):
        await migrator.migrate_vesk_user("dev", owners.org_a, None)  # type: ignore[arg-type]
    assert (migrator.migrated_count, migrator.failed_count) == (2, 1)
