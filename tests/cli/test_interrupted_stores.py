"""``kavex rotate`` and ``kavex bootstrap`` as real processes, interrupted (SIGINT, as Ctrl-C
sends it) once the secret store has taken the new key and while its answer is held: the
database never takes the key, a store that keeps versions is brought back to the one it had,
and the command says in one line what it left and how to mend it.

Each store is the real one or its stand-in behind a proxy that holds the answer to the write:
OpenBao's development server, moto, the Secret Manager stand-in. A file is written at once:
there the hold comes after the file is in place, as a file system slow to report it would.
Last, the store's answer lost with the store itself, so that nothing can be brought back."""

from __future__ import annotations

import select
import signal
import subprocess
import time
import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import boto3
import pytest

from tests.cli.conftest import (
    KAVEX,
    api_keys,
    clean_environment,
    issue,
    kavex,
    key_works,
    query,
)
from tests.support import moto_aws, openbao
from tests.support.asgi_server import serve
from tests.support.gcp_secrets_standin import SecretManagerStandIn
from tests.support.holding_proxy import HoldingProxy, holding_proxy
from tests.support.processes import default_sigint

pytestmark = pytest.mark.long

# A guard against a hang, never a measure: the write's arrival and the command's end.
BOUND = 120.0

# Run in the command's interpreter by its site: the Secret Manager client reaches the stand-in
# (through the proxy) over REST without credentials, as the backend's own tests have it.
_GCP_CLIENT = """
import os
from google.api_core.client_options import ClientOptions
from google.auth.credentials import AnonymousCredentials
from google.cloud import secretmanager

_real = secretmanager.SecretManagerServiceClient
secretmanager.SecretManagerServiceClient = lambda: _real(
    credentials=AnonymousCredentials(),
    transport="rest",
    client_options=ClientOptions(api_endpoint=os.environ["KAVEX_TEST_GCP_ENDPOINT"]),
)
"""
# The file is renamed into place, and the call then never returns.
_FILE_HELD = """
import os, threading

_held, _real = os.environ["KAVEX_TEST_HELD_FILE"], os.replace

def _replace(source, target, *args, **kwargs):
    _real(source, target, *args, **kwargs)
    if os.fspath(target) == _held:
        threading.Event().wait()

os.replace = _replace
"""

# Ctrl-C as the command says where it stores the key, before it asks the store anything: a
# terminal's press while that line is written (to a pipe that is slow to take it, say).
_CTRL_C_AT_STORING = """
import os, signal, click

_echo = click.echo

def _echoed(message=None, *args, **kwargs):
    _echo(message, *args, **kwargs)
    if str(message).startswith("Storing new key in: "):
        os.kill(os.getpid(), signal.SIGINT)

click.echo = _echoed
"""


@dataclass
class Store:
    """A secret store as the command meets it, and a way behind its back to what it holds."""

    url: str
    env: dict[str, str]
    read: Callable[[], str | None]  # the latest value, None where there is none
    put: Callable[[str], None]
    proxy: HoldingProxy | None = None
    # What the write request carries: the first for a new secret, the second for a new value.
    writes: tuple[bytes, bytes] = (b"", b"")
    site: str = ""  # what the command's site runs first: its client's settings
    hold: str = ""  # and what holds the answer, where no proxy does
    # The secret made beforehand by its operator, with a setting of theirs and no value, and
    # whether the secret and that setting are still there.
    made: Callable[[], None] = lambda: None
    kept: Callable[[], bool] = lambda: False


@pytest.fixture(scope="module")
def bao() -> Iterator[openbao.OpenBao]:
    if openbao.binary() is None:
        pytest.skip(openbao.NO_SERVER)
    with openbao.dev_server() as server:
        yield server


@pytest.fixture(scope="module")
def gcp() -> Iterator[tuple[SecretManagerStandIn, str]]:
    standin = SecretManagerStandIn()
    with serve(standin.app()) as url:
        yield standin, url


# What an operator sets on a secret made beforehand: one version kept, their own notes.
OPERATORS_VAULT_SETTINGS = {"max_versions": 1, "custom_metadata": {"owner": "operations"}}


def _settings(metadata: dict[str, Any] | None) -> dict[str, Any]:
    return {name: (metadata or {}).get(name) for name in OPERATORS_VAULT_SETTINGS}


def _vault(request: pytest.FixtureRequest, name: str, _: Path) -> Iterator[Store]:
    bao: openbao.OpenBao = request.getfixturevalue("bao")
    port = int(bao.url.rsplit(":", 1)[1])
    path = f"kavex/{name}"
    with holding_proxy("127.0.0.1", port) as proxy:
        written = f"POST /v1/secret/data/{path} ".encode()
        yield Store(
            url=f"vault://{path}",
            env={"VAULT_ADDR": f"http://127.0.0.1:{proxy.port}", "VAULT_TOKEN": bao.root_token},
            read=lambda: (bao.stored("secret", path) or {}).get("key"),
            put=lambda value: bao.request("POST", f"secret/data/{path}", {"data": {"key": value}}),
            proxy=proxy,
            writes=(written, written),
            made=lambda: bao.request("POST", f"secret/metadata/{path}", OPERATORS_VAULT_SETTINGS),
            kept=lambda: _settings(bao.read(f"secret/metadata/{path}")) == OPERATORS_VAULT_SETTINGS,
        )


def _described(client: Any, secret: str) -> str | None:
    """The description of the AWS secret, None where there is no such secret."""
    try:
        return str(client.describe_secret(SecretId=secret).get("Description"))
    except client.exceptions.ResourceNotFoundException:
        return None


def _aws(request: pytest.FixtureRequest, name: str, folder: Path) -> Iterator[Store]:
    moto_url: str = request.getfixturevalue("moto_url")
    client = boto3.client(
        "secretsmanager",
        endpoint_url=moto_url,
        region_name="us-east-1",
        aws_access_key_id="testing",
        aws_secret_access_key="testing",
    )
    secret = f"kavex/{name}"

    def read() -> str | None:
        try:
            return str(client.get_secret_value(SecretId=secret)["SecretString"])
        except client.exceptions.ResourceNotFoundException:
            return None

    with holding_proxy("127.0.0.1", int(moto_url.rsplit(":", 1)[1])) as proxy:
        yield Store(
            url=f"aws-secretsmanager://{secret}",
            env=moto_aws.sdk_environment(f"http://127.0.0.1:{proxy.port}", folder),
            read=read,
            put=lambda value: client.create_secret(Name=secret, SecretString=value),
            proxy=proxy,
            writes=(b"secretsmanager.CreateSecret", b"secretsmanager.PutSecretValue"),
            made=lambda: client.create_secret(Name=secret, Description="operations"),
            kept=lambda: _described(client, secret) == "operations",
        )


def _gcp(request: pytest.FixtureRequest, name: str, _: Path) -> Iterator[Store]:
    standin, url = request.getfixturevalue("gcp")
    secret = f"projects/p/secrets/{name}"

    def put(value: str) -> None:
        standin.secrets.setdefault(secret, []).append(value.encode())

    with holding_proxy("127.0.0.1", int(url.rsplit(":", 1)[1])) as proxy:
        yield Store(
            url=f"gcp-secretmanager://p/{name}",
            env={"KAVEX_TEST_GCP_ENDPOINT": f"http://127.0.0.1:{proxy.port}"},
            read=lambda: (
                standin.secrets[secret][-1].decode() if standin.secrets.get(secret) else None
            ),
            put=put,
            proxy=proxy,
            writes=(b":addVersion", b":addVersion"),
            site=_GCP_CLIENT,
            made=lambda: standin.secrets.setdefault(secret, []),
            kept=lambda: secret in standin.secrets,
        )


def _file(_: pytest.FixtureRequest, name: str, folder: Path) -> Iterator[Store]:
    path = folder / name
    yield Store(
        url=f"file://{path}",
        env={"KAVEX_TEST_HELD_FILE": str(path)},
        read=lambda: path.read_text() if path.exists() else None,
        put=path.write_text,
        hold=_FILE_HELD,
    )


STORES = {"vault": _vault, "aws": _aws, "gcp": _gcp, "file": _file}
# What the command's line says: the store that keeps versions is back as it was; a file keeps
# none, and holds the refused key.
PLAIN_FILE = "WARNING: file:// secrets are kept in plain text"
BACK = "ERROR: interrupted while storing the key; nothing was changed: the secret at {url} is back as it was."
MAY_HOLD = (
    "ERROR: interrupted while storing the key: the secret at {url} may hold a key the database "
    "refused; run the same command again."
)


@pytest.fixture(params=list(STORES))
def store(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Store]:
    yield from STORES[request.param](request, f"key-{uuid.uuid4().hex[:10]}", tmp_path)


def _environment(
    store: Store, folder: Path, database_url: str, *, held: bool = True
) -> dict[str, str]:
    site = folder / ("held" if held else "site")
    site.mkdir(exist_ok=True)
    (site / "sitecustomize.py").write_text(store.site + (store.hold if held else ""))
    return clean_environment(
        ENV="development",
        KAVEX_DATABASE_URL=database_url,
        PYTHONPATH=str(site),
        **store.env,
    )


def _interrupted_once_stored(
    args: list[str],
    env: dict[str, str],
    store: Store,
    before: str | None,
    sig: signal.Signals = signal.SIGINT,
) -> tuple[int, list[str]]:
    """``kavex args...`` sent ``sig`` once the store holds a new value and its answer is held;
    its exit status and the lines of its standard error, the file backend's warning aside."""
    process = subprocess.Popen(
        [str(KAVEX), *args],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=default_sigint,
    )
    try:
        deadline = time.monotonic() + BOUND
        while store.read() == before or (store.proxy and not store.proxy.answer_held.is_set()):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the store never took the write"
            select.select([], [], [], 0.05)
        process.send_signal(sig)
        _, err = process.communicate(timeout=BOUND)
        said = err.decode().splitlines()
        return process.returncode, [line for line in said if not line.startswith(PLAIN_FILE)]
    finally:
        process.kill()
        process.communicate()


@pytest.mark.interrupts
def test_an_interrupted_rotation_leaves_the_old_key_in_the_database_and_the_secret(
    migrated_db, tmp_path: Path, store: Store
) -> None:
    key_id, old = issue(migrated_db.async_url, "service")
    store.put(old)
    if store.proxy is not None:
        store.proxy.hold_answer_to(store.writes[1])
    env = _environment(store, tmp_path, migrated_db.async_url)
    args = ["rotate", "--key-id", key_id, "--output-secret", store.url]

    status, err = _interrupted_once_stored(args, env, store, before=old)

    assert status == 130, err
    assert key_works(migrated_db.async_url, old)
    if store.proxy is None:  # a file: the refused key stays, and the line says so
        assert err == [MAY_HOLD.format(url=store.url)], err
        assert store.read() not in (None, old)
    else:
        assert err == [BACK.format(url=store.url)], err
        assert store.read() == old
    # The same command again mends it: the database and the secret hold one new key.
    again = kavex(*args, env=_environment(store, tmp_path, migrated_db.async_url, held=False))
    assert again.returncode == 0, again.stderr
    new = store.read()
    assert new is not None and new != old
    assert key_works(migrated_db.async_url, new) and not key_works(migrated_db.async_url, old)


@pytest.mark.interrupts
def test_an_interrupted_bootstrap_leaves_no_key_in_the_database_or_the_secret(
    migrated_db, tmp_path: Path, store: Store
) -> None:
    if store.proxy is not None:
        store.proxy.hold_answer_to(store.writes[0])
    env = _environment(store, tmp_path, migrated_db.async_url)
    args = ["bootstrap", "--output-secret", store.url, "--allow-insecure-file-secret"]

    status, err = _interrupted_once_stored(args, env, store, before=None)

    assert status == 130, err
    assert api_keys(migrated_db) == []
    if store.proxy is None:
        assert err == [MAY_HOLD.format(url=store.url)], err
        assert store.read() is not None
    else:
        assert err == [BACK.format(url=store.url)], err
        assert store.read() is None
    again = kavex(*args, env=_environment(store, tmp_path, migrated_db.async_url, held=False))
    assert again.returncode == 0, again.stderr
    key = store.read()
    assert key is not None and key_works(migrated_db.async_url, key)
    assert query(migrated_db, "SELECT count(*) FROM kavex.api_keys") == [(1,)]


@pytest.mark.interrupts
@pytest.mark.parametrize(
    ("store", "before"),
    [("vault", None), ("vault", "kept"), ("aws", None), ("gcp", None)],
    ids=["vault", "vault, holding a value of one version kept", "aws", "gcp"],
    indirect=["store"],
)
def test_an_interrupted_bootstrap_leaves_a_secret_its_operator_made_in_place(
    migrated_db, tmp_path: Path, store: Store, before: str | None
) -> None:
    """The secret was there before the command, made by its operator (its settings, grants or
    notes) without a value, or holding one that a store keeping one version drops: the
    command cannot bring the secret back, and says so, and leaves it in place."""
    store.made()
    if before is not None:
        store.put(before)
    assert store.proxy is not None
    store.proxy.hold_answer_to(store.writes[1])
    env = _environment(store, tmp_path, migrated_db.async_url)
    args = ["bootstrap", "--output-secret", store.url]

    status, err = _interrupted_once_stored(args, env, store, before=before)

    assert status == 130, err
    assert err == [MAY_HOLD.format(url=store.url)], err
    assert store.kept()
    assert api_keys(migrated_db) == []


@pytest.mark.parametrize("store", ["vault"], indirect=True)
def test_a_rotation_stopped_by_sigterm_is_undone_as_an_interrupted_one(
    migrated_db, tmp_path: Path, store: Store
) -> None:
    """SIGTERM, as a process manager stops a job, where Ctrl-C came above: the same ending."""
    key_id, old = issue(migrated_db.async_url, "service")
    store.put(old)
    assert store.proxy is not None
    store.proxy.hold_answer_to(store.writes[1])
    env = _environment(store, tmp_path, migrated_db.async_url)
    args = ["rotate", "--key-id", key_id, "--output-secret", store.url]

    status, err = _interrupted_once_stored(args, env, store, before=old, sig=signal.SIGTERM)

    assert (status, err) == (130, [BACK.format(url=store.url)])
    assert key_works(migrated_db.async_url, old)
    assert store.read() == old


@pytest.mark.interrupts
@pytest.mark.parametrize("store", ["vault"], indirect=True)
def test_ctrl_c_as_the_command_says_where_it_stores_is_answered_as_one_during_the_store(
    migrated_db, tmp_path: Path, store: Store
) -> None:
    """The press comes before the store is asked, and the store's first request then hangs:
    the command cannot know what the store will make of it, and says so."""
    key_id, old = issue(migrated_db.async_url, "service")
    store.put(old)
    assert store.proxy is not None
    store.proxy.hold_next_connection()
    store.hold = _CTRL_C_AT_STORING
    done = subprocess.run(
        [str(KAVEX), "rotate", "--key-id", key_id, "--output-secret", store.url],
        env=_environment(store, tmp_path, migrated_db.async_url),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=BOUND,
        preexec_fn=default_sigint,
    )

    assert (done.returncode, done.stderr.splitlines()) == (130, [MAY_HOLD.format(url=store.url)])
    assert key_works(migrated_db.async_url, old)


def test_a_store_whose_answer_is_lost_with_the_store_says_the_secret_may_hold_the_key(
    migrated_db, tmp_path: Path, bao: openbao.OpenBao
) -> None:
    """OpenBao took the new key, then the way to it went (the proxy ends): the store fails,
    the rotation is rolled back, and the command, which cannot bring the secret back, says
    that the secret may hold the key the database refused."""
    key_id, old = issue(migrated_db.async_url, "service")
    path = f"kavex/key-{uuid.uuid4().hex[:10]}"
    bao.request("POST", f"secret/data/{path}", {"data": {"key": old}})
    url = f"vault://{path}"
    with holding_proxy("127.0.0.1", int(bao.url.rsplit(":", 1)[1])) as proxy:
        proxy.hold_answer_to(f"POST /v1/secret/data/{path} ".encode())
        env = clean_environment(
            ENV="development",
            KAVEX_DATABASE_URL=migrated_db.async_url,
            VAULT_ADDR=f"http://127.0.0.1:{proxy.port}",
            VAULT_TOKEN=bao.root_token,
        )
        process = subprocess.Popen(
            [str(KAVEX), "rotate", "--key-id", key_id, "--output-secret", url],
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        try:
            deadline = time.monotonic() + BOUND
            while bao.stored("secret", path) == {"key": old} or not proxy.answer_held.is_set():
                assert process.poll() is None, process.communicate()
                assert time.monotonic() < deadline, "the store never took the write"
                select.select([], [], [], 0.05)
        except BaseException:
            process.kill()
            process.communicate()
            raise
    _, err = process.communicate(timeout=BOUND)

    assert process.returncode == 1, err
    said = err.decode().splitlines()
    assert len(said) >= 3, said
    assert said[-3].startswith("ERROR: Failed to store in secret manager: "), said
    assert said[-2:] == [
        "The rotation was rolled back: the key keeps its previous value.",
        f"The secret at {url} may hold a key the database refused; run the same command again.",
    ]
    assert key_works(migrated_db.async_url, old)
    assert bao.stored("secret", path) != {"key": old}  # as the line says
