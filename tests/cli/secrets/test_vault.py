"""The Vault backend, with the real hvac client against a real OpenBao server (the open fork
that serves Vault's key-value version 2 API) where its wheel installs; a stand-in gives the
answers a real server will not give on demand."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Iterator

import pytest

from kavex.cli.secrets import (
    SecretAccessDeniedError,
    SecretManagerError,
    SecretNotFoundError,
    VaultBackend,
    delete_secret,
    get_secret,
    store_secret,
)
from tests.cli.conftest import run
from tests.support import openbao
from tests.support.asgi_server import serve
from tests.support.closed_port import closed_port
from tests.support.openbao import OpenBao
from tests.support.secret_backends import (
    every_operation,
    withdrawals_bring_back_the_version_before,
)
from tests.support.vault_standin import VaultStandIn

DENIED = "Vault authentication failed. Check VAULT_TOKEN."


@pytest.fixture(scope="module")
def server() -> Iterator[OpenBao]:
    if openbao.binary() is None:
        pytest.skip(openbao.NO_SERVER)
    with openbao.dev_server() as running:
        # A second key-value version 2 engine beside the development server's "secret".
        running.request("POST", "sys/mounts/kv", {"type": "kv", "options": {"version": "2"}})
        # And one of version 1, which takes a request of version 2 as one of its own.
        running.request("POST", "sys/mounts/kv1", {"type": "kv", "options": {"version": "1"}})
        yield running


@pytest.fixture
def bao(server: OpenBao, monkeypatch) -> OpenBao:
    """The server, reached through VAULT_ADDR and VAULT_TOKEN (its root token)."""
    monkeypatch.setenv("VAULT_ADDR", server.url)
    monkeypatch.setenv("VAULT_TOKEN", server.root_token)
    return server


@pytest.fixture
def name() -> str:
    """A path of the test's own on the server the module shares."""
    return f"test-{uuid.uuid4().hex[:12]}"


async def test_store_read_overwrite_and_delete_through_the_url(bao: OpenBao, name: str) -> None:
    url = f"vault://{name}/db-url?mount_point=kv"
    first = await store_secret(url, "postgresql://one", kms_key="ignored")
    metadata = bao.request("GET", f"kv/metadata/{name}/db-url")["data"]
    assert (first.name, first.version) == (f"{name}/db-url", "1")
    assert first.created_at == metadata["versions"]["1"]["created_time"]
    assert bao.stored("kv", f"{name}/db-url") == {"key": "postgresql://one"}
    assert await get_secret(url) == "postgresql://one"

    assert (await store_secret(url, "postgresql://two")).version == "2"
    assert await get_secret(url) == "postgresql://two"

    assert await delete_secret(url) is True
    assert bao.stored("kv", f"{name}/db-url") is None
    assert await delete_secret(url) is False
    with pytest.raises(SecretNotFoundError, match=f"^Secret not found: {name}/db-url$") as caught:
        await get_secret(url)
    assert caught.value.__cause__ is not None


async def test_a_withdrawal_brings_back_the_version_before(bao: OpenBao, name: str) -> None:
    await withdrawals_bring_back_the_version_before(f"vault://{name}/a", f"vault://{name}/b")


async def test_the_default_mount_point(bao: OpenBao, name: str) -> None:
    await store_secret(f"vault://{name}/key", "v")
    assert bao.stored("secret", f"{name}/key") == {"key": "v"}


async def test_a_deleted_latest_version_reads_as_missing(bao: OpenBao, name: str) -> None:
    for value in ("one", "two"):
        await store_secret(f"vault://{name}", value)
    # Deleted by other means, the version before it kept: the latest is what the name means.
    bao.request("DELETE", f"secret/data/{name}")
    with pytest.raises(SecretNotFoundError, match=f"^Secret not found: {name}$"):
        await VaultBackend().get_secret(name)
    # Its versions are still there to remove.
    assert await VaultBackend().delete_secret(name) is True
    assert await VaultBackend().delete_secret(name) is False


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


@pytest.mark.parametrize("token", ["s.unknown-to-the-server", None])
async def test_a_refused_token_is_access_denied_everywhere(
    bao: OpenBao, name: str, monkeypatch, token
) -> None:
    await store_secret(f"vault://{name}", "v")
    if token is None:
        monkeypatch.delenv("VAULT_TOKEN")
    else:
        monkeypatch.setenv("VAULT_TOKEN", token)
    backend = VaultBackend()
    for operation in every_operation(backend, name):
        with pytest.raises(SecretAccessDeniedError) as caught:
            await operation
        assert str(caught.value) == DENIED
    assert bao.stored("secret", name) == {"key": "v"}


async def test_a_path_the_token_may_not_use_is_a_failure_not_a_missing_secret(
    bao: OpenBao, monkeypatch
) -> None:
    # The name holds "404" and the refusal says "not found": only the server's answer decides.
    name = f"team/404-page-not-found-{uuid.uuid4().hex[:8]}"
    await store_secret(f"vault://{name}", "v")
    monkeypatch.setenv("VAULT_TOKEN", bao.token("default"))
    backend = VaultBackend()
    with pytest.raises(SecretManagerError, match="^Failed to get secret from Vault: ") as caught:
        await backend.get_secret(name)
    assert type(caught.value) is SecretManagerError
    assert "permission denied" in str(caught.value)
    with pytest.raises(SecretManagerError, match="^Failed to delete secret from Vault: "):
        await backend.delete_secret(name)
    with pytest.raises(SecretManagerError, match="^Failed to store secret in Vault: "):
        await backend.store_secret(name, "new")
    assert bao.stored("secret", name) == {"key": "v"}


@pytest.mark.parametrize(
    ("operation", "said"),
    [
        ("get_secret", "Failed to get secret from Vault: "),
        ("delete_secret", "Failed to delete secret from Vault: "),
        ("store_secret", "Failed to store secret in Vault: "),
    ],
)
async def test_a_mount_the_server_does_not_have_is_a_failure_not_a_missing_secret(
    bao: OpenBao, name: str, operation: str, said: str
) -> None:
    """The server answers 404 for a path under no engine, as for a missing secret, but names
    the route it has no handler for: told as the failure it is, never as "not found" (nor a
    delete that found nothing)."""
    backend = VaultBackend(mount_point="no-such-mount")
    arguments = (name, "v") if operation == "store_secret" else (name,)
    with pytest.raises(SecretManagerError) as caught:
        await getattr(backend, operation)(*arguments)
    assert type(caught.value) is SecretManagerError
    assert str(caught.value).startswith(said)
    assert "no-such-mount" in str(caught.value)


@pytest.mark.parametrize(
    ("mount", "kind"), [("kv1", "key-value version 1"), ("cubbyhole", "cubbyhole")]
)
async def test_a_mount_of_another_engine_is_refused_and_nothing_is_written(
    bao: OpenBao, name: str, mount: str, kind: str
) -> None:
    """A version 1 engine (or another) would take the version 2 requests as its own: a write
    under "data/", a read of what that write left, a delete that found nothing."""
    backend = VaultBackend(mount_point=mount)
    for operation in every_operation(backend, name):
        with pytest.raises(SecretManagerError) as caught:
            await operation
        assert str(caught.value) == (
            f"The Vault mount point {mount} is a {kind} engine: the Vault backend needs a "
            "key-value version 2 engine."
        )
    assert bao.stored(mount, name) is None


@pytest.mark.parametrize(
    ("path", "reached"),
    [
        ("{name}/x/../y", "secret/data/{name}/y"),
        ("../../cubbyhole/{name}", "cubbyhole/{name}"),
        ("./{name}", "secret/data/{name}"),
        ("{name}/.", "secret/data/{name}"),
    ],
)
async def test_a_name_with_a_dot_part_is_refused_before_anything_is_sent(
    bao: OpenBao, name: str, path: str, reached: str
) -> None:
    """The client resolves "." and "..", so such a name would reach another path, one outside
    the mount point among them."""
    path = path.format(name=name)
    for operation in every_operation(VaultBackend(), path):
        with pytest.raises(SecretManagerError) as caught:
            await operation
        assert str(caught.value) == f"Not a Vault secret name: {path} (it has a '.' or '..' part)"
    assert bao.read(reached.format(name=name)) is None


@pytest.fixture
def sealed(monkeypatch) -> Iterator[str]:
    """A server of the test's own, sealed: it answers every request 503."""
    if openbao.binary() is None:
        pytest.skip(openbao.NO_SERVER)
    with openbao.dev_server() as running:
        running.request("PUT", "sys/seal")
        monkeypatch.setenv("VAULT_TOKEN", running.root_token)
        yield running.url


@pytest.fixture
def stopped(monkeypatch) -> str:
    """The address of a server that is gone: nothing listens there."""
    monkeypatch.setenv("VAULT_TOKEN", "t")
    return f"http://127.0.0.1:{closed_port()}"


@pytest.mark.parametrize(
    ("server_fixture", "said"), [("sealed", "Vault is sealed"), ("stopped", "")]
)
def test_a_sealed_or_stopped_server_is_a_failure_of_the_store(
    request, server_fixture: str, said: str, monkeypatch
) -> None:
    """Told as the store's failure, never as the client library's own error (which the command
    line took for an unreachable database)."""
    monkeypatch.setenv("VAULT_ADDR", request.getfixturevalue(server_fixture))
    for operation in every_operation(VaultBackend()):
        with pytest.raises(SecretManagerError, match="^Failed to reach Vault: ") as caught:
            asyncio.run(operation)
        assert type(caught.value) is SecretManagerError
        assert said in str(caught.value)
    fetched = run("db", "version", "--database-url-secret", "vault://db-url")
    assert fetched.exit_code == 1
    assert fetched.stderr.startswith(
        "ERROR: Failed to fetch the database URL from the secret named by --database-url-secret: "
        "Failed to reach Vault: "
    )


@pytest.mark.parametrize(
    ("stored", "message"),
    [
        ({"other": "v"}, "Failed to get secret from Vault: 'key'"),
        ({"key": 42}, "Failed to get secret from Vault: the 'key' entry of {name} is not text"),
    ],
)
async def test_a_secret_written_by_other_means(
    bao: OpenBao, name: str, stored, message: str
) -> None:
    bao.request("POST", f"secret/data/{name}", {"data": stored})
    with pytest.raises(SecretManagerError) as caught:
        await VaultBackend().get_secret(name)
    assert str(caught.value) == message.format(name=name)
    assert type(caught.value) is SecretManagerError


# Answers a real server does not give on demand, from the stand-in.

TOKEN = "hvs.test-root"


@pytest.fixture(scope="module")
def served() -> Iterator[tuple[VaultStandIn, str]]:
    standin = VaultStandIn()
    with serve(standin.app()) as url:
        yield standin, url


@pytest.fixture
def vault(served, monkeypatch) -> VaultStandIn:
    """A fresh stand-in state, reached through VAULT_ADDR and VAULT_TOKEN."""
    standin, url = served
    standin.tokens = {TOKEN}
    standin.scripted.clear()
    monkeypatch.setenv("VAULT_ADDR", url)
    monkeypatch.setenv("VAULT_TOKEN", TOKEN)
    return standin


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
