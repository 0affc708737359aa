"""``kavex list-keys``, ``rotate`` and ``revoke`` on a real store."""

from __future__ import annotations

from typing import Any

import boto3
import pytest

from kavex.core.types import KeyStorageMode
from kavex.providers.native.utils import utcnow_naive
from tests.cli.conftest import file_secret, issue, key_works, query, run

pytestmark = pytest.mark.usefixtures("development")


def rotate(store: Any, key_id: str, destination: str) -> Any:
    return run(
        "rotate",
        "--database-url",
        store.async_url,
        "--key-id",
        key_id,
        "--output-secret",
        destination,
    )


@pytest.fixture(scope="module")
def migrated(database) -> Any:
    assert run("db", "upgrade", "--database-url", database.async_url).exit_code == 0
    return database


@pytest.fixture
def store(migrated) -> Any:
    """The module's database, migrated, without the keys of earlier tests."""
    query(migrated, "DELETE FROM kavex.api_keys")
    return migrated


def test_listing_an_empty_store(store) -> None:
    result = run("list-keys", "--database-url", store.async_url)
    assert (result.exit_code, result.stdout) == (0, "No API keys found.\n")


def test_listing_filters_and_states(store) -> None:
    first, _ = issue(store.async_url, "first", scopes=["read", "write"])
    second, _ = issue(store.async_url, "second", scopes=[])
    revoked = run("revoke", "--database-url", store.async_url, "--key-id", first, "--confirm")
    assert revoked.exit_code == 0, revoked.output

    active = run("list-keys", "--database-url", store.async_url, "--tier", "organization")
    assert active.exit_code == 0
    lines = active.stdout.splitlines()
    assert lines[:3] == ["Found 1 API key(s):", "", f"  {second}"]
    assert lines[3:7] == [
        "    Name:    second",
        "    Tier:    organization",
        "    Status:  active",
        "    Scopes:  (none)",
    ]
    assert lines[7].startswith("    Created: 20")
    assert lines[8:] == [""]

    everything = run("list-keys", "--database-url", store.async_url, "--include-revoked")
    listed = everything.stdout.splitlines()
    assert listed[0] == "Found 2 API key(s):"
    # Newest first.
    assert listed[2] == f"  {second}" and listed[9] == f"  {first}"
    assert "    Status:  REVOKED" in listed and "    Scopes:  read, write" in listed
    platform = run("list-keys", "--database-url", store.async_url, "--tier", "platform")
    assert platform.stdout == "No API keys found.\n"


def test_rotation_stores_the_new_value_and_retires_the_old(store, tmp_path) -> None:
    key_id, old = issue(store.async_url, "service")
    secret = tmp_path / "rotated"
    result = rotate(store, key_id, file_secret(secret))
    assert result.exit_code == 0, result.output
    new = secret.read_text()
    assert new not in result.output
    assert result.stdout.splitlines() == [
        "Rotating key: service (organization)",
        f"Storing new key in: {file_secret(secret)}",
        "",
        "Key rotated successfully!",
        f"  Key ID:         {key_id}",
        f"  Secret stored:  {file_secret(secret)}",
    ]
    assert key_works(store.async_url, new)
    assert not key_works(store.async_url, old)


def _aws_version() -> str | None:
    stored = boto3.client("secretsmanager").get_secret_value(SecretId="kavex/service-key")
    return str(stored["VersionId"])


@pytest.mark.parametrize(
    ("destination", "version"),
    [
        # A file keeps no versions: none is reported, rotation after rotation.
        ("file://{tmp}/rotated", lambda: None),
        ("aws-secretsmanager://kavex/service-key", _aws_version),
    ],
    ids=["file", "aws"],
)
def test_each_rotation_reports_the_version_the_secret_holds(
    store, tmp_path, request, destination: str, version
) -> None:
    if destination.startswith("aws"):
        request.getfixturevalue("aws_sdk")
    destination = destination.format(tmp=tmp_path)
    key_id, _ = issue(store.async_url, "service")
    reported = []
    for _ in range(2):
        result = rotate(store, key_id, destination)
        assert result.exit_code == 0, result.output
        shown = [line for line in result.stdout.splitlines() if "Secret version:" in line]
        expected = version()
        assert shown == ([] if expected is None else [f"  Secret version: {expected}"])
        reported.append(expected)
    if reported[0] is not None:
        assert reported[0] != reported[1]


@pytest.mark.parametrize(
    ("destination", "environment"),
    [("file://{tmp}/a-file/key", "development"), ("vault://secret/key", "development")],
)
def test_a_rotation_the_secret_manager_did_not_take_is_undone(
    store, tmp_path, monkeypatch, destination: str, environment: str
) -> None:
    key_id, old = issue(store.async_url, "service")
    (tmp_path / "a-file").write_text("in the way")
    monkeypatch.setenv("ENV", environment)
    monkeypatch.delenv("VAULT_ADDR", raising=False)
    result = rotate(store, key_id, destination.format(tmp=tmp_path))
    assert result.exit_code == 1
    assert result.stderr.splitlines()[-2:] == [
        result.stderr.splitlines()[-2],
        "The rotation was rolled back: the key keeps its previous value.",
    ]
    assert result.stderr.splitlines()[-2].startswith("ERROR: Failed to store in secret manager: ")
    monkeypatch.setenv("ENV", "development")
    assert key_works(store.async_url, old)


def test_a_rotation_whose_answer_was_lost_brings_the_secret_back(
    store, aws_sdk, monkeypatch
) -> None:
    """The store took the new value and its answer was lost (a time-out, say): the rotation is
    rolled back, and the secret is brought back to the value the database still takes."""
    from kavex.cli.secrets import AWSSecretsManagerBackend, SecretManagerError

    key_id, old = issue(store.async_url, "service")
    service = boto3.client("secretsmanager", region_name="us-east-1")
    service.create_secret(Name="kavex/key", SecretString=old)
    stored = AWSSecretsManagerBackend.store_secret

    async def answer_lost(backend: AWSSecretsManagerBackend, *arguments: Any) -> None:
        await stored(backend, *arguments)
        raise SecretManagerError("Failed to store secret in AWS: Read timeout on endpoint URL")

    monkeypatch.setattr(AWSSecretsManagerBackend, "store_secret", answer_lost)
    destination = "aws-secretsmanager://kavex/key"
    result = rotate(store, key_id, destination)
    assert result.exit_code == 1
    assert result.stderr.splitlines()[-3:] == [
        "ERROR: Failed to store in secret manager: Failed to store secret in AWS: Read timeout "
        "on endpoint URL",
        "The rotation was rolled back: the key keeps its previous value.",
        f"The secret at {destination} had taken the key; it is back as it was.",
    ]
    assert service.get_secret_value(SecretId="kavex/key")["SecretString"] == old
    assert key_works(store.async_url, old)


@pytest.mark.parametrize(
    ("prepare", "message"),
    [
        ("revoked", "ERROR: Failed to rotate key: Cannot rotate revoked API key: "),
        ("encrypted", "ERROR: Failed to rotate key: Cannot rotate ENCRYPTED-mode key "),
    ],
)
def test_rotation_refusals_leave_the_key_as_it_was(store, tmp_path, prepare, message) -> None:
    key_id, _ = issue(store.async_url, "service")
    if prepare == "revoked":
        query(store, "UPDATE kavex.api_keys SET is_active = false, revoked_at = %s", utcnow_naive())
    else:
        query(
            store,
            "UPDATE kavex.api_keys SET storage_mode = %s",
            KeyStorageMode.ENCRYPTED.value,
        )
    before = query(store, "SELECT key_hash FROM kavex.api_keys")
    result = rotate(store, key_id, file_secret(tmp_path / "k"))
    assert result.exit_code == 1
    assert result.stdout == "Rotating key: service (organization)\n"
    assert result.stderr.startswith(message)
    assert query(store, "SELECT key_hash FROM kavex.api_keys") == before
    assert not (tmp_path / "k").exists()


@pytest.mark.parametrize("command", ["rotate", "revoke"])
def test_an_unknown_key(store, command: str) -> None:
    extra = ["--output-secret", "vault://secret/k"] if command == "rotate" else []
    result = run(command, "--database-url", store.async_url, "--key-id", "nope", *extra)
    assert result.exit_code == 1
    assert result.stderr == "ERROR: Key not found: nope\n"
    assert result.stdout == ""


def test_rotate_refuses_a_plain_destination_first() -> None:
    result = run("rotate", "--key-id", "k", "--output-secret", "/tmp/plain")
    assert result.exit_code == 1
    assert result.stdout == ""
    assert result.stderr.splitlines()[0] == "ERROR: --output-secret must be a secret manager URL"


def test_revocation_asks_first(store) -> None:
    key_id, plain = issue(store.async_url, "service")
    args = ("revoke", "--database-url", store.async_url, "--key-id", key_id)
    summary = ["Key to revoke:", f"  ID:   {key_id}", "  Name: service", "  Tier: organization", ""]

    declined = run(*args, input="n\n")
    assert declined.exit_code == 1
    assert declined.stdout.splitlines()[:5] == summary
    assert declined.stderr == "ERROR: not confirmed; the key was not revoked.\n"
    assert key_works(store.async_url, plain)

    accepted = run(*args, input="y\n")
    assert accepted.exit_code == 0
    assert accepted.stdout.splitlines()[-1] == "Key revoked successfully."
    assert not key_works(store.async_url, plain)

    again = run(*args, "--confirm")
    assert again.exit_code == 0
    assert again.stdout == f"Key {key_id} (service) is already revoked: nothing to do.\n"
    assert again.stderr == ""


def test_the_end_of_input_at_the_question_aborts(store) -> None:
    key_id, plain = issue(store.async_url, "service")
    result = run("revoke", "--database-url", store.async_url, "--key-id", key_id, input="")
    assert result.exit_code == 1
    assert result.stderr == "ERROR: not confirmed; the key was not revoked.\n"
    assert key_works(store.async_url, plain)
