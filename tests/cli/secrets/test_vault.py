"""The Vault backend, with the real hvac client against a key-value version 2 stand-in."""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from kavex.cli.secrets import (
    SecretAccessDeniedError,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    VaultBackend,
    delete_secret,
    get_secret,
    store_secret,
)
from tests.support.asgi_server import serve
from tests.support.secret_backends import every_operation
from tests.support.vault_standin import CREATED, VaultStandIn

TOKEN = "hvs.test-root"
LIMITED = "hvs.test-lookup-only"


@pytest.fixture(scope="module")
def served() -> Iterator[tuple[VaultStandIn, str]]:
    standin = VaultStandIn()
    with serve(standin.app()) as url:
        yield standin, url


@pytest.fixture
def vault(served, monkeypatch) -> VaultStandIn:
    """A fresh stand-in state, reached through VAULT_ADDR and VAULT_TOKEN."""
    standin, url = served
    standin.tokens = {TOKEN: True, LIMITED: False}
    standin.mounts = {"secret", "kv"}
    standin.secrets.clear()
    standin.scripted.clear()
    monkeypatch.setenv("VAULT_ADDR", url)
    monkeypatch.setenv("VAULT_TOKEN", TOKEN)
    return standin


async def test_store_read_overwrite_and_delete_through_the_url(vault) -> None:
    url = "vault://team/db-url?mount_point=kv"
    first = await store_secret(url, "postgresql://one", kms_key="ignored")
    assert first == SecretMetadata("team/db-url", "1", CREATED)
    assert vault.secrets[("kv", "team/db-url")] == [{"key": "postgresql://one"}]
    assert await get_secret(url) == "postgresql://one"

    assert (await store_secret(url, "postgresql://two")).version == "2"
    assert await get_secret(url) == "postgresql://two"

    assert await delete_secret(url) is True
    assert ("kv", "team/db-url") not in vault.secrets
    assert await delete_secret(url) is False
    with pytest.raises(SecretNotFoundError, match="^Secret not found: team/db-url$") as caught:
        await get_secret(url)
    assert caught.value.__cause__ is not None


async def test_the_default_mount_point(vault) -> None:
    await store_secret("vault://app/key", "v")
    assert ("secret", "app/key") in vault.secrets


def test_address_and_token_come_from_arguments_else_the_environment_at_construction(
    monkeypatch,
) -> None:
    monkeypatch.setenv("VAULT_ADDR", "http://127.0.0.1:8200")
    monkeypatch.setenv("VAULT_TOKEN", "from-env")
    backend = VaultBackend(url="", token="")
    monkeypatch.setenv("VAULT_ADDR", "http://127.0.0.1:9999")
    assert (backend.url, backend.token, backend.mount_point) == (
        "http://127.0.0.1:8200",
        "from-env",
        "secret",
    )
    given = VaultBackend(url="http://127.0.0.1:1", token="t", mount_point="kv")
    assert (given.url, given.token, given.mount_point) == ("http://127.0.0.1:1", "t", "kv")


async def test_without_an_address_every_operation_fails(monkeypatch) -> None:
    monkeypatch.delenv("VAULT_ADDR", raising=False)
    backend = VaultBackend(token="t")
    for operation in every_operation(backend):
        with pytest.raises(SecretManagerError) as caught:
            await operation
        assert str(caught.value) == "Vault URL not configured. Set VAULT_ADDR environment variable."


@pytest.mark.parametrize("token", ["hvs.unknown", None])
async def test_a_refused_token_is_access_denied_everywhere(vault, monkeypatch, token) -> None:
    vault.secrets[("secret", "app/key")] = [{"key": "v"}]
    if token is None:
        monkeypatch.delenv("VAULT_TOKEN")
    else:
        monkeypatch.setenv("VAULT_TOKEN", token)
    backend = VaultBackend()
    for operation in every_operation(backend, "app/key"):
        with pytest.raises(SecretAccessDeniedError) as caught:
            await operation
        assert str(caught.value) == "Vault authentication failed. Check VAULT_TOKEN."
    assert vault.secrets[("secret", "app/key")] == [{"key": "v"}]


async def test_a_path_the_token_may_not_use_is_a_failure_not_a_missing_secret(
    vault, monkeypatch
) -> None:
    # The name holds "404" and the refusal says "not found": only Vault's status decides.
    name = "team/404-page-not-found-token"
    vault.secrets[("secret", name)] = [{"key": "v"}]
    monkeypatch.setenv("VAULT_TOKEN", LIMITED)
    backend = VaultBackend()
    with pytest.raises(SecretManagerError, match="^Failed to get secret from Vault: ") as caught:
        await backend.get_secret(name)
    assert type(caught.value) is SecretManagerError
    assert "permission denied" in str(caught.value)
    with pytest.raises(SecretManagerError, match="^Failed to delete secret from Vault: "):
        await backend.delete_secret(name)
    with pytest.raises(SecretManagerError, match="^Failed to store secret in Vault: "):
        await backend.store_secret(name, "new")
    assert vault.secrets[("secret", name)] == [{"key": "v"}]


@pytest.mark.parametrize(
    ("stored", "message"),
    [
        ({"other": "v"}, "Failed to get secret from Vault: 'key'"),
        ({"key": 42}, "Failed to get secret from Vault: the 'key' entry of app/key is not text"),
    ],
)
async def test_a_secret_written_by_other_means(vault, stored, message: str) -> None:
    vault.secrets[("secret", "app/key")] = [stored]
    with pytest.raises(SecretManagerError) as caught:
        await VaultBackend().get_secret("app/key")
    assert str(caught.value) == message
    assert type(caught.value) is SecretManagerError


@pytest.mark.parametrize(
    ("answer", "text"),
    [
        ({"data": {"version": 1}}, "'created_time'"),
        ({"warnings": []}, "'data'"),
    ],
)
async def test_a_write_answer_without_its_entries(vault, answer, text: str) -> None:
    vault.scripted[("POST", "/v1/secret/data/app/key")] = (200, answer)
    with pytest.raises(SecretManagerError) as caught:
        await VaultBackend().store_secret("app/key", "v")
    assert str(caught.value) == f"Failed to store secret in Vault: {text}"


async def test_a_server_error_is_a_failure(vault) -> None:
    vault.scripted[("GET", "/v1/secret/data/app/key")] = (500, {"errors": ["internal error"]})
    with pytest.raises(
        SecretManagerError, match="^Failed to get secret from Vault: internal error"
    ):
        await VaultBackend().get_secret("app/key")
