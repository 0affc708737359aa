"""Users' connector credentials in the native store on real PostgreSQL: encryption bound to the
row, masked previews, storing, updating, queries, the selected account and deletion."""

from __future__ import annotations

import asyncio
import base64
import json
import logging
import secrets
import uuid
from collections.abc import Callable
from datetime import datetime, timedelta, timezone
from typing import Any

import pytest
from cryptography.fernet import Fernet
from hypothesis import given
from hypothesis import strategies as st
from sqlalchemy import select
from sqlalchemy.exc import IntegrityError

from kavex.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from kavex.core.exceptions import (
    ConfigurationError,
    IntegrationAlreadyExistsError,
    IntegrationNotFoundError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from kavex.core.protocols.third_party import ThirdPartyIntegrationProvider
from kavex.core.types.third_party import ThirdPartyIntegration
from kavex.providers.native.mixins.third_party import (
    NativeThirdPartyMixin,
    PostgreSQLThirdPartyMixin,
    _build_aad,
    _mask_auth_string,
)
from kavex.providers.native.models import ThirdPartyIntegrationModel, UserModel
from kavex.providers.native.provider import NativeProvider
from tests.support.contracts import assert_satisfies
from tests.support.hostile import json_values
from tests.support.native_owners import Owners, new_owners
from tests.support.native_store import add_member, sql

LOGGER = "kavex.providers.native.mixins.third_party"
TOKEN = "ghp_" + "x" * 32 + "TAIL"
AES_KEY = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode()


@pytest.fixture
def provider(make_native_provider: Callable[..., Any]) -> Any:
    return make_native_provider(NativeThirdPartyMixin)


AES_SETTINGS: dict[str, Any] = {
    "crypto_config": CryptoConfig(
        encryption_algorithm=EncryptionAlgorithm.AES_256_GCM,
        encryption_keys={1: AES_KEY},
        bcrypt_rounds=4,
    )
}


@pytest.fixture
def aes_provider(make_native_provider: Callable[..., Any]) -> Any:
    return make_native_provider(NativeThirdPartyMixin, **AES_SETTINGS)


@pytest.fixture
def keyless(make_native_provider: Callable[..., Any]) -> Any:
    return make_native_provider(
        NativeThirdPartyMixin, encryption_key=None, enable_third_party_provider=False
    )


async def store(
    provider: Any, owners: Owners, identifier: str = "ada", connector: str = "github", **fields: Any
) -> ThirdPartyIntegration:
    values: dict[str, Any] = {
        "user_id": owners.user_a,
        "connector": connector,
        "auth_string": TOKEN,
        "organization_id": owners.org_a,
        "user_identifier": identifier,
    }
    values.update(fields)
    integration: ThirdPartyIntegration = await provider.store_integration(**values)
    return integration


async def row(provider: Any, integration_id: str) -> ThirdPartyIntegrationModel | None:
    async with provider._session_factory() as session:
        found: ThirdPartyIntegrationModel | None = await session.scalar(
            select(ThirdPartyIntegrationModel).where(
                ThirdPartyIntegrationModel.id == integration_id
            )
        )
        return found


async def unselect_all(provider: Any, owners: Owners) -> None:
    await sql(
        provider,
        "UPDATE third_party_integrations SET is_selected = false WHERE organization_id = :org",
        org=owners.org_a,
    )


async def selected(provider: Any, owners: Owners, connector: str = "github") -> list[str]:
    found = await provider.get_integrations(owners.user_a, owners.org_a, connector)
    return [integration.user_identifier for integration in found if integration.is_selected]


async def add_user(provider: Any, organization_id: str) -> str:
    user_id = f"u-{uuid.uuid4().hex[:12]}"
    async with provider._session_factory() as session:
        session.add(UserModel(id=user_id, username=user_id, organization_id=organization_id))
        await session.commit()
    return user_id


def test_frame(provider: Any) -> None:
    assert PostgreSQLThirdPartyMixin is NativeThirdPartyMixin
    assert_satisfies(provider, ThirdPartyIntegrationProvider)
    with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
        NativeThirdPartyMixin()._encrypt_auth_string("secret", "id-1")


@pytest.mark.parametrize(
    ("auth_string", "preview"),
    [
        ("", ""),
        ("abc", "***"),
        ("12345678", "********"),
        # Short secrets: a head and a tail would show most of them.
        ("123456789", "********6789"),
        ("abcdefghijklmno", "********lmno"),
        ("abcdefghijklmnop", "abcd****mnop"),
        (TOKEN, "ghp_****TAIL"),
    ],
)
def test_masked_preview(auth_string: str, preview: str) -> None:
    assert _mask_auth_string(auth_string) == preview


@given(st.text(st.characters(exclude_characters="*"), max_size=64))
def test_a_preview_never_shows_most_of_a_secret(auth_string: str) -> None:
    shown = _mask_auth_string(auth_string).replace("*", "")
    assert len(shown) <= (4 if len(auth_string) < 16 else 8)
    assert 2 * len(shown) <= len(auth_string)


@given(st.one_of(st.text(max_size=24), json_values.map(json.dumps)), json_values.map(json.dumps))
def test_any_stored_json_reads_into_a_record(scopes_json: str, metadata_json: str) -> None:
    reader = NativeThirdPartyMixin()
    reader._get_encryption_backend = lambda: None  # type: ignore[method-assign]
    model = ThirdPartyIntegrationModel(
        id="id-1",
        organization_id="org-1",
        user_id="user-1",
        connector="github",
        user_identifier="ada",
        encrypted_auth_string="v1:opaque",
        scopes_json=scopes_json,
        metadata_json=metadata_json,
        is_selected=True,
        is_active=True,
    )
    record = reader._model_to_integration(model)
    assert all(isinstance(scope, str) for scope in record.scopes)
    assert isinstance(record.metadata, dict)
    assert record.auth_string_preview == "****"


def test_associated_data_names_the_row() -> None:
    assert _build_aad("id-1") == b"third_party_integration:id-1:auth_string"
    assert _build_aad("id-1") != _build_aad("id-2")


# Storing


async def test_store(provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = await store(provider, owners, scopes=["repo", "read:user"], metadata={"é": 1})
    assert str(uuid.UUID(first.id, version=4)) == first.id
    assert (first.is_selected, first.is_active, first.auth_string_preview) == (
        True,
        True,
        "ghp_****TAIL",
    )
    assert (first.scopes, first.metadata, first.updated_at) == (
        ["repo", "read:user"],
        {"é": 1},
        None,
    )
    # The database's zone is far from UTC; the record still holds the UTC time.
    assert first.created_at is not None
    assert abs(first.created_at - datetime.now(timezone.utc)) < timedelta(minutes=5)
    stored = await row(provider, first.id)
    assert stored is not None
    assert (stored.scopes_json, stored.metadata_json) == ('["repo", "read:user"]', '{"\\u00e9": 1}')
    assert stored.encrypted_auth_string.startswith("v1:")
    assert TOKEN not in stored.encrypted_auth_string
    assert await provider.get_decrypted_auth_string(first.id, owners.org_a) == TOKEN
    assert [r.getMessage() for r in caplog.records] == [
        f"Created integration {first.id} for user {owners.user_a}, connector github, "
        "user_identifier ada"
    ]
    assert TOKEN not in caplog.text and stored.encrypted_auth_string not in caplog.text

    second = await store(provider, owners, "ada-work", scopes=[], metadata={})
    assert (second.is_selected, second.scopes, second.metadata) == (False, [], {})
    stored = await row(provider, second.id)
    assert stored is not None and (stored.scopes_json, stored.metadata_json) == (None, None)
    assert await selected(provider, owners) == ["ada"]


async def test_first_of_each_account_group_is_selected(provider: Any, owners: Owners) -> None:
    await store(provider, owners)
    other_user = await add_user(provider, owners.org_a)
    await add_member(provider, owners.user_a, owners.org_b)  # so it may file accounts there
    elsewhere = [
        await store(provider, owners, organization_id=owners.org_b),
        await store(provider, owners, user_id=other_user),
        await store(provider, owners, connector="gitlab"),
    ]
    assert [integration.is_selected for integration in elsewhere] == [True, True, True]
    # Inactive accounts count: the group is not empty.
    await provider.update_integration(elsewhere[2].id, owners.org_a, is_active=False)
    assert (await store(provider, owners, "bob", connector="gitlab")).is_selected is False


async def test_store_of_a_taken_account_key(provider: Any, owners: Owners) -> None:
    first = await store(provider, owners)
    with pytest.raises(IntegrationAlreadyExistsError) as caught:
        await store(provider, owners, auth_string="another-token-entirely")
    error = caught.value
    assert error.message == (
        "Integration already exists for connector 'github' with user_identifier 'ada'"
    )
    assert (error.error_code, error.details) == (
        "integration_already_exists",
        {"connector": "github", "user_identifier": "ada"},
    )
    assert isinstance(error.__cause__, IntegrityError)
    assert await provider.get_decrypted_auth_string(first.id, owners.org_a) == TOKEN
    assert await selected(provider, owners) == ["ada"]


@pytest.mark.parametrize(
    ("missing", "error", "code", "details"),
    [
        ("organization_id", OrganizationNotFoundError, "organization_not_found", "organization_id"),
        ("user_id", UserNotFoundError, "user_not_found", "user_id"),
    ],
)
async def test_store_for_a_missing_owner_is_not_found(
    provider: Any, owners: Owners, missing: str, error: type[Exception], code: str, details: str
) -> None:
    with pytest.raises(error) as caught:
        await store(provider, owners, **{missing: "nobody"})
    assert (caught.value.error_code, caught.value.details) == (code, {details: "nobody"})  # type: ignore[attr-defined]
    assert "'nobody' not found" in str(caught.value)
    assert await provider.get_integrations(owners.user_a, owners.org_a) == []


async def test_store_refuses_values_it_cannot_keep(provider: Any, owners: Owners) -> None:
    cases: list[dict[str, Any]] = [
        {"user_identifier": "ada\x00"},
        {"connector": "git\ud800hub"},
        {"auth_string": "tok\udfffen"},
        {"metadata": {"when": datetime.now()}},
        {"metadata": {("a", "b"): 1}},
        {"metadata": ["not", "a", "mapping"]},
        {"scopes": ["repo", 7]},
        {"scopes": "repo"},
    ]
    for case in cases:
        with pytest.raises(ValidationError) as caught:
            await store(provider, owners, **case)
        assert caught.value.error_code == "validation_error"
    assert await provider.get_integrations(owners.user_a, owners.org_a) == []


# Credential protection


async def test_ciphertext_is_bound_to_its_row(aes_provider: Any) -> None:
    owners = await new_owners(aes_provider)
    first = await store(aes_provider, owners)
    second = await store(aes_provider, owners, "ada-work", auth_string="the-second-credential")
    stored = await row(aes_provider, first.id)
    assert stored is not None
    backend = aes_provider._get_encryption_backend()
    assert backend.decrypt(stored.encrypted_auth_string, aad=_build_aad(first.id)) == TOKEN
    assert await aes_provider.get_decrypted_auth_string(first.id, owners.org_a) == TOKEN
    # Moved to another row, the ciphertext no longer opens.
    await sql(
        aes_provider,
        "UPDATE third_party_integrations SET encrypted_auth_string = :moved WHERE id = :id",
        moved=stored.encrypted_auth_string,
        id=second.id,
    )
    [moved] = [
        found
        for found in await aes_provider.get_integrations(owners.user_a, owners.org_a)
        if found.id == second.id
    ]
    assert moved.auth_string_preview == "****"
    with pytest.raises(ConfigurationError):
        await aes_provider.get_decrypted_auth_string(second.id, owners.org_a)


FERNET_KEY_SETTINGS: dict[str, Any] = {
    "encryption_key": None,
    "crypto_config": CryptoConfig(encryption_keys={1: Fernet.generate_key().decode()}),
}


@pytest.mark.parametrize(
    ("settings", "warned"),
    [
        ({}, True),
        (FERNET_KEY_SETTINGS, True),
        (AES_SETTINGS, False),
        ({"enable_third_party_provider": False}, False),
    ],
    ids=["encryption_key", "fernet keys", "aes-gcm", "integrations off"],
)
async def test_a_backend_that_cannot_bind_credentials_is_named_once_at_start_up(
    make_native_provider: Callable[..., Any],
    native_provider_of: Callable[..., Any],
    caplog: pytest.LogCaptureFixture,
    settings: dict[str, Any],
    warned: bool,
) -> None:
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        provider = make_native_provider(NativeThirdPartyMixin, **settings)
        built = [record.getMessage() for record in caplog.records if record.name == LOGGER]
        owners = await new_owners(provider)
        await store(provider, owners)
        await provider.get_integrations(owners.user_a, owners.org_a)
        # The whole native provider, built the same way, says it once too.
        native_provider_of(NativeProvider, settings=settings)
    lines = [record.getMessage() for record in caplog.records if record.name == LOGGER]
    if not warned:
        assert built == lines == []
        return
    assert built == [
        "Integration credentials are encrypted with fernet, which cannot bind a stored value to "
        "its row: a credential copied into another row decrypts there. Only AES-256-GCM binds "
        "them: set KAVEX_CRYPTO_ENCRYPTION_ALGORITHM=aes-256-gcm with AES keys in "
        "KAVEX_CRYPTO_ENCRYPTION_KEYS (CryptoConfig.from_env(), or crypto_config with "
        "encryption_algorithm 'aes-256-gcm'), which ends this warning; values already stored "
        "must be stored again after a switch."
    ]
    assert lines == built * 2


@pytest.mark.parametrize("settings", [{}, AES_SETTINGS], ids=["fernet", "aes-gcm"])
async def test_value_without_version_prefix_reads_as_first_key(
    make_native_provider: Callable[..., Any], settings: dict[str, Any]
) -> None:
    reader = make_native_provider(NativeThirdPartyMixin, **settings)
    owners = await new_owners(reader)
    integration = await store(reader, owners)
    await sql(
        reader,
        "UPDATE third_party_integrations SET encrypted_auth_string ="
        " substr(encrypted_auth_string, 4) WHERE id = :id",
        id=integration.id,
    )
    assert await reader.get_decrypted_auth_string(integration.id, owners.org_a) == TOKEN
    assert (await reader.get_integrations(owners.user_a, owners.org_a))[0].auth_string_preview == (
        "ghp_****TAIL"
    )


async def test_plain_credential_read(provider: Any, owners: Owners) -> None:
    integration = await store(provider, owners)
    await provider.update_integration(integration.id, owners.org_a, is_active=False)
    assert await provider.get_decrypted_auth_string(integration.id, owners.org_a) == TOKEN
    assert await provider.get_decrypted_auth_string(integration.id, owners.org_b) is None
    assert await provider.get_decrypted_auth_string("no-such-id", owners.org_a) is None
    assert await provider.get_decrypted_auth_string(integration.id, "") is None
    await sql(
        provider,
        "UPDATE third_party_integrations SET encrypted_auth_string = '' WHERE id = :id",
        id=integration.id,
    )
    assert await provider.get_decrypted_auth_string(integration.id, owners.org_a) is None


async def test_without_an_encryption_key(provider: Any, keyless: Any, owners: Owners) -> None:
    with pytest.raises(ConfigurationError) as caught:
        await store(keyless, owners)
    assert caught.value.message == (
        "encryption_key or crypto_config with encryption_keys is required. See CryptoConfig "
        "documentation for key generation instructions."
    )
    assert await keyless.get_integrations(owners.user_a, owners.org_a) == []
    integration = await store(provider, owners)
    [listed] = await keyless.get_integrations(owners.user_a, owners.org_a)
    assert listed.auth_string_preview == "****"
    with pytest.raises(ConfigurationError, match="^No encryption handler available$"):
        await keyless.get_decrypted_auth_string(integration.id, owners.org_a)
    assert await keyless.get_decrypted_auth_string("no-such-id", owners.org_a) is None
    # An update without a new credential needs no key to write.
    updated = await keyless.update_integration(integration.id, owners.org_a, scopes=["repo"])
    assert (updated.scopes, updated.auth_string_preview) == (["repo"], "****")


@pytest.mark.parametrize(
    ("column", "stored", "warned"),
    [
        ("scopes_json", None, False),
        ("scopes_json", "", False),
        ("scopes_json", "not json", True),
        ("scopes_json", '{"repo": true}', True),
        ("scopes_json", '["repo", 1]', True),
        ("scopes_json", "null", True),
        ("scopes_json", "[" * 100_000 + "]" * 100_000, True),
        ("metadata_json", None, False),
        ("metadata_json", "{broken", True),
        ("metadata_json", '["a"]', True),
    ],
)
async def test_damaged_json_columns_read_as_empty(
    provider: Any,
    owners: Owners,
    caplog: pytest.LogCaptureFixture,
    column: str,
    stored: str | None,
    warned: bool,
) -> None:
    integration = await store(provider, owners, scopes=["repo"], metadata={"a": 1})
    await sql(
        provider,
        f"UPDATE third_party_integrations SET {column} = :stored WHERE id = :id",
        stored=stored,
        id=integration.id,
    )
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        [read] = await provider.get_integrations(owners.user_a, owners.org_a)
    assert (read.scopes, read.metadata) == (
        ([], {"a": 1}) if column == "scopes_json" else (["repo"], {})
    )
    what = column.removesuffix("_json")
    expected = [f"Invalid {what} JSON for integration {integration.id}"] if warned else []
    assert [r.getMessage() for r in caplog.records] == expected


# Updating


async def test_update(provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture) -> None:
    integration = await store(provider, owners, scopes=["repo"])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        untouched = await provider.update_integration(integration.id, owners.org_a)
    assert [r.getMessage() for r in caplog.records] == [f"Updated integration {integration.id}"]
    assert untouched.updated_at is not None
    assert abs(untouched.updated_at - datetime.now(timezone.utc)) < timedelta(minutes=5)
    assert untouched.model_dump(exclude={"updated_at"}) == integration.model_dump(
        exclude={"updated_at"}
    )

    emptied = await provider.update_integration(
        integration.id, owners.org_a, scopes=[], metadata={}
    )
    assert (emptied.scopes, emptied.metadata) == ([], {})
    stored = await row(provider, integration.id)
    assert stored is not None and (stored.scopes_json, stored.metadata_json) == ("[]", "{}")

    await provider.update_integration(integration.id, owners.org_a, metadata={"a": 1, "b": 1})
    merged = await provider.update_integration(
        integration.id, owners.org_a, metadata={"b": 2, "c": 3, "n": None}
    )
    assert list(merged.metadata.items()) == [("a", 1), ("b", 2), ("c", 3), ("n", None)]

    inactive = await provider.update_integration(integration.id, owners.org_a, is_active=False)
    assert (inactive.is_active, inactive.is_selected) == (False, True)


@pytest.mark.parametrize("auth_string", ["gho_rotated_credential_0001", ""])
async def test_update_rotates_the_credential(
    provider: Any, owners: Owners, auth_string: str
) -> None:
    integration = await store(provider, owners)
    rotated = await provider.update_integration(
        integration.id, owners.org_a, auth_string=auth_string
    )
    assert rotated.auth_string_preview == _mask_auth_string(auth_string)
    assert await provider.get_decrypted_auth_string(integration.id, owners.org_a) == auth_string
    await provider.update_integration(integration.id, owners.org_a, auth_string=None)
    assert await provider.get_decrypted_auth_string(integration.id, owners.org_a) == auth_string


async def test_update_over_unreadable_metadata_keeps_only_the_new(
    provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture
) -> None:
    integration = await store(provider, owners)
    for damaged in ("{broken", '["a"]'):
        await sql(
            provider,
            "UPDATE third_party_integrations SET metadata_json = :damaged WHERE id = :id",
            damaged=damaged,
            id=integration.id,
        )
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            updated = await provider.update_integration(
                integration.id, owners.org_a, metadata={"k": "v"}
            )
        assert updated.metadata == {"k": "v"}
    assert caplog.records == []


async def test_update_refusals_change_nothing(provider: Any, owners: Owners) -> None:
    integration = await store(provider, owners, metadata={"a": 1})
    with pytest.raises(IntegrationNotFoundError) as caught:
        await provider.update_integration(integration.id, owners.org_b, is_active=False)
    assert caught.value.message == f"Integration {integration.id} not found"
    assert caught.value.details == {"integration_id": integration.id}
    for bad in ({"metadata": [1]}, {"scopes": [None]}, {"auth_string": "\ud800"}):
        with pytest.raises(ValidationError):
            await provider.update_integration(integration.id, owners.org_a, is_active=False, **bad)
    with pytest.raises(IntegrationNotFoundError):
        await provider.update_integration("id\x00", owners.org_a)
    [unchanged] = await provider.get_integrations(owners.user_a, owners.org_a)
    assert unchanged == integration


async def test_concurrent_metadata_merges_keep_each_other(provider: Any, owners: Owners) -> None:
    integration = await store(provider, owners)
    await asyncio.gather(
        *(
            provider.update_integration(integration.id, owners.org_a, metadata={f"k{n}": n})
            for n in range(6)
        )
    )
    [read] = await provider.get_integrations(owners.user_a, owners.org_a)
    assert read.metadata == {f"k{n}": n for n in range(6)}


# Queries


async def test_queries(provider: Any, owners: Owners) -> None:
    other_user = await add_user(provider, owners.org_a)
    # Of its own: the store-wide query sees every test's accounts.
    hub = f"hub-{uuid.uuid4().hex[:8]}"
    old = await store(provider, owners, "a-old", connector=hub)
    mid = await store(provider, owners, "b-mid", connector=hub)
    new = await store(provider, owners, "c-new", connector=hub)
    await provider.update_integration(mid.id, owners.org_a, is_active=False)
    lab = await store(provider, owners, "ada", connector="gitlab")
    await add_member(provider, owners.user_a, owners.org_b)  # so it may file accounts there
    away = await store(provider, owners, "ada", connector=hub, organization_id=owners.org_b)
    theirs = await store(provider, owners, "eve", connector=hub, user_id=other_user)

    def ids(found: list[ThirdPartyIntegration]) -> list[str]:
        return [integration.id for integration in found]

    everything = ids(await provider.get_integrations(owners.user_a, owners.org_a))
    assert everything == [lab.id, new.id, mid.id, old.id]
    github = await provider.get_integrations(owners.user_a, owners.org_a, hub)
    assert ids(github) == [new.id, mid.id, old.id]
    assert [integration.auth_string_preview for integration in github] == ["ghp_****TAIL"] * 3
    # Only None means "every connector": an empty text is a connector name like any other.
    assert await provider.get_integrations(owners.user_a, owners.org_a, "") == []

    assert ids(await provider.get_integrations_by_connector(hub)) == [
        theirs.id,
        away.id,
        new.id,
        mid.id,
        old.id,
    ]
    assert ids(await provider.get_integrations_by_connector(hub, owners.org_b)) == [away.id]
    assert await provider.get_integrations_by_connector(hub, "") == []
    assert await provider.get_integrations_by_connector("bitbucket") == []

    found = await provider.get_integration_by_user_identifier(
        owners.user_a, hub, "b-mid", owners.org_a
    )
    assert found == (await provider.get_integrations(owners.user_a, owners.org_a, hub))[1]
    for differing in (
        (other_user, hub, "b-mid", owners.org_a),
        (owners.user_a, "gitlab", "b-mid", owners.org_a),
        (owners.user_a, hub, "B-mid", owners.org_a),
        (owners.user_a, hub, "b-mid", owners.org_b),
    ):
        assert await provider.get_integration_by_user_identifier(*differing) is None

    await unselect_all(provider, owners)
    assert await provider.has_integration(owners.user_a, hub, owners.org_a) is True
    assert await provider.has_integration(owners.user_a, "bitbucket", owners.org_a) is False
    assert await provider.has_integration(owners.user_a, "gitlab", owners.org_b) is False


@pytest.mark.parametrize("hostile", ["ada\x00", "ad\ud800a"])
async def test_text_the_store_cannot_hold_matches_nothing(
    provider: Any, owners: Owners, hostile: str
) -> None:
    integration = await store(provider, owners)
    user, org = owners.user_a, owners.org_a
    assert await provider.get_integrations(hostile, org) == []
    assert await provider.get_integrations(user, org, hostile) == []
    assert await provider.get_integrations_by_connector(hostile) == []
    assert await provider.get_integrations_by_connector("github", hostile) == []
    assert await provider.get_integration_by_user_identifier(user, "github", hostile, org) is None
    assert await provider.has_integration(user, hostile, org) is False
    assert await provider.get_selected_integration(user, hostile, org) is None
    assert await provider.get_decrypted_auth_string(integration.id, hostile) is None
    with pytest.raises(IntegrationNotFoundError):
        await provider.set_selected_integration(user, "github", hostile, org)
    with pytest.raises(IntegrationNotFoundError):
        await provider.delete_integration(hostile, org)
    with pytest.raises(IntegrationNotFoundError):
        await provider.delete_integration_by_user_identifier(user, "github", hostile, org)


# The selected account


async def test_selection(provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture) -> None:
    assert await provider.get_selected_integration(owners.user_a, "github", owners.org_a) is None
    first = await store(provider, owners, "ada")
    second = await store(provider, owners, "ada-work")
    third = await store(provider, owners, "ada-old")
    await add_member(provider, owners.user_a, owners.org_b)  # so it may file accounts there
    away = await store(provider, owners, "ada", organization_id=owners.org_b)
    selected_now = await provider.get_selected_integration(owners.user_a, "github", owners.org_a)
    assert selected_now == first
    assert await provider.get_integration(owners.user_a, "github", owners.org_a) == selected_now

    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await provider.set_selected_integration(
            owners.user_a, "github", "ada-work", owners.org_a
        )
    assert [r.getMessage() for r in caplog.records] == [
        f"Set selected integration for user {owners.user_a}, connector github to "
        "user_identifier ada-work"
    ]
    assert await selected(provider, owners) == ["ada-work"]
    by_id = {i.id: i for i in await provider.get_integrations(owners.user_a, owners.org_a)}
    assert by_id[first.id].updated_at is not None and by_id[second.id].updated_at is not None
    assert by_id[third.id].updated_at is None
    assert (await provider.get_integrations(owners.user_a, owners.org_b))[0] == away

    # Selecting the selected account renews it.
    before = by_id[second.id].updated_at
    assert await provider.set_selected_integration(
        owners.user_a, "github", "ada-work", owners.org_a
    )
    again = await provider.get_integration(owners.user_a, "github", owners.org_a)
    assert again is not None and again.id == second.id
    assert again.updated_at is not None and again.updated_at > before

    caplog.clear()
    with (
        caplog.at_level(logging.INFO, logger=LOGGER),
        pytest.raises(IntegrationNotFoundError) as caught,
    ):
        await provider.set_selected_integration(owners.user_a, "github", "nobody", owners.org_a)
    assert caught.value.message == (
        "Integration not found for connector 'github' with user_identifier 'nobody'"
    )
    assert caught.value.details == {"connector": "github", "user_identifier": "nobody"}
    assert caplog.records == []
    assert await selected(provider, owners) == ["ada-work"]

    # An inactive account can be selected.
    await provider.update_integration(third.id, owners.org_a, is_active=False)
    assert await provider.set_selected_integration(owners.user_a, "github", "ada-old", owners.org_a)
    assert await selected(provider, owners) == ["ada-old"]


async def test_the_database_refuses_a_second_selected_account(
    provider: Any, owners: Owners
) -> None:
    await store(provider, owners, "ada")
    await store(provider, owners, "ada-work")
    with pytest.raises(IntegrityError, match="uq_third_party_selected"):
        await sql(
            provider,
            "UPDATE third_party_integrations SET is_selected = true WHERE organization_id = :org",
            org=owners.org_a,
        )


# Deletion


async def test_deletion(provider: Any, owners: Owners, caplog: pytest.LogCaptureFixture) -> None:
    first = await store(provider, owners, "ada")
    older = await store(provider, owners, "ada-older")
    newer = await store(provider, owners, "ada-newer")
    unselected = await store(provider, owners, "ada-spare")
    await add_member(provider, owners.user_a, owners.org_b)  # so it may file accounts there
    away = await store(provider, owners, "ada", organization_id=owners.org_b)
    # The re-selection takes the latest created_at; inactive accounts are candidates too.
    for integration, days in ((older, 3), (newer, 1), (unselected, 2)):
        await sql(
            provider,
            "UPDATE third_party_integrations SET created_at = created_at + make_interval("
            "days => :days) WHERE id = :id",
            days=days,
            id=integration.id,
        )
    await provider.update_integration(older.id, owners.org_a, is_active=False)

    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await provider.delete_integration(unselected.id, owners.org_a)
    assert [r.getMessage() for r in caplog.records] == [f"Deleted integration {unselected.id}"]
    assert await selected(provider, owners) == ["ada"]

    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert await provider.delete_integration(first.id, owners.org_a)
    assert [r.getMessage() for r in caplog.records] == [
        f"Re-selected integration {older.id} for user {owners.user_a}, connector github",
        f"Deleted integration {first.id}",
    ]
    assert await selected(provider, owners) == ["ada-older"]
    assert (await provider.get_integrations(owners.user_a, owners.org_b))[0] == away

    with pytest.raises(IntegrationNotFoundError) as caught:
        await provider.delete_integration(newer.id, owners.org_b)
    assert (caught.value.message, caught.value.details) == (
        f"Integration {newer.id} not found",
        {"integration_id": newer.id},
    )
    assert await row(provider, newer.id) is not None

    assert await provider.delete_integration_by_user_identifier(
        owners.user_a, "github", "ada-older", owners.org_a
    )
    assert await selected(provider, owners) == ["ada-newer"]
    assert await provider.delete_integration(newer.id, owners.org_a)
    assert await provider.get_integrations(owners.user_a, owners.org_a) == []
    assert await provider.get_selected_integration(owners.user_a, "github", owners.org_a) is None
    with pytest.raises(IntegrationNotFoundError) as caught:
        await provider.delete_integration_by_user_identifier(
            owners.user_a, "github", "ada-older", owners.org_a
        )
    assert caught.value.message == (
        "Integration not found for connector 'github' with user_identifier 'ada-older'"
    )


async def test_deleting_in_a_group_without_selection_selects_nothing(
    provider: Any, owners: Owners
) -> None:
    first = await store(provider, owners, "ada")
    await store(provider, owners, "ada-work")
    await unselect_all(provider, owners)
    assert await provider.delete_integration(first.id, owners.org_a)
    assert await selected(provider, owners) == []


# Races


class _StaleFirstTest(NativeThirdPartyMixin):
    """Every store believes its account group is empty, as concurrent first stores do."""

    async def has_integration(self, user_id: str, connector: str, organization_id: str) -> bool:
        return False


async def test_a_store_that_lost_the_first_place_joins_unselected(
    make_native_provider: Callable[..., Any],
) -> None:
    racing = make_native_provider(_StaleFirstTest)
    owners = await new_owners(racing)
    assert (await store(racing, owners, "ada")).is_selected is True
    late = await store(racing, owners, "ada-work")
    assert late.is_selected is False
    assert await selected(racing, owners) == ["ada"]
    with pytest.raises(IntegrationAlreadyExistsError):
        await store(racing, owners, "ada-work")


async def test_concurrent_first_stores_leave_one_selected(provider: Any, owners: Owners) -> None:
    stored = await asyncio.gather(*(store(provider, owners, f"acct-{n}") for n in range(6)))
    assert sum(integration.is_selected for integration in stored) == 1
    assert len(await selected(provider, owners)) == 1


async def test_concurrent_selection_changes_and_deletions(provider: Any, owners: Owners) -> None:
    stored = [await store(provider, owners, f"acct-{n}") for n in range(6)]
    results = await asyncio.gather(
        provider.delete_integration(stored[0].id, owners.org_a),
        *(
            provider.set_selected_integration(owners.user_a, "github", f"acct-{n}", owners.org_a)
            for n in range(1, 4)
        ),
        provider.delete_integration(stored[4].id, owners.org_a),
    )
    assert results == [True] * 5
    assert len(await selected(provider, owners)) == 1
    await asyncio.gather(*(provider.delete_integration(i.id, owners.org_a) for i in stored[1:4]))
    assert await selected(provider, owners) == ["acct-5"]
