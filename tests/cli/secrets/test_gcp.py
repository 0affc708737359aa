"""The Google Cloud backend, with the real client library and its REST transport against a
Secret Manager stand-in on loopback."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from google.api_core.client_options import ClientOptions
from google.auth.credentials import AnonymousCredentials
from google.cloud import secretmanager

from kavex.cli.secrets import (
    GCPSecretManagerBackend,
    SecretAccessDeniedError,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    delete_secret,
    get_secret,
    store_secret,
)
from tests.support.asgi_server import serve
from tests.support.gcp_secrets_standin import SecretManagerStandIn
from tests.support.secret_backends import withdrawals_bring_back_the_version_before

URL = "gcp-secretmanager://my-project/db-url"
SECRET = "projects/my-project/secrets/db-url"


@pytest.fixture(scope="module")
def served() -> Iterator[tuple[SecretManagerStandIn, str]]:
    standin = SecretManagerStandIn()
    with serve(standin.app()) as url:
        yield standin, url


@pytest.fixture
def service(served, monkeypatch) -> SecretManagerStandIn:
    """The backend's client, built as in production with no arguments, reaches the stand-in."""
    standin, url = served
    standin.secrets.clear()
    standin.replication.clear()
    standin.denied_projects.clear()
    standin.calls.clear()
    real = secretmanager.SecretManagerServiceClient

    def loopback_client() -> secretmanager.SecretManagerServiceClient:
        return real(
            credentials=AnonymousCredentials(),
            transport="rest",
            client_options=ClientOptions(api_endpoint=url),
        )

    monkeypatch.setattr(secretmanager, "SecretManagerServiceClient", loopback_client)
    return standin


async def test_store_read_overwrite_and_delete_through_the_url(service) -> None:
    assert await store_secret(URL, "postgresql://one", kms_key="ignored") == SecretMetadata(
        "db-url", "1", None
    )
    assert service.replication[SECRET] == {"automatic": {}}
    assert await get_secret(URL) == "postgresql://one"
    # The second store's creation is refused as existing; a new version is added all the same.
    assert (await store_secret(URL, "naïve ✓")).version == "2"
    assert await get_secret(URL) == "naïve ✓"
    assert service.secrets[SECRET][-1] == "naïve ✓".encode()

    assert await delete_secret(URL) is True
    assert await delete_secret(URL) is False
    with pytest.raises(SecretNotFoundError, match="^Secret not found: db-url$") as caught:
        await get_secret(URL)
    assert caught.value.__cause__ is not None

    assert [(method, path) for method, path, _ in service.calls] == [
        ("POST", "/v1/projects/my-project/secrets"),
        ("POST", f"/v1/{SECRET}:addVersion"),
        ("GET", f"/v1/{SECRET}/versions/latest:access"),
        ("POST", "/v1/projects/my-project/secrets"),
        ("POST", f"/v1/{SECRET}:addVersion"),
        ("GET", f"/v1/{SECRET}/versions/latest:access"),
        ("DELETE", f"/v1/{SECRET}"),
        ("DELETE", f"/v1/{SECRET}"),
        ("GET", f"/v1/{SECRET}/versions/latest:access"),
    ]
    assert service.calls[0][2] == {"secretId": "db-url"}


async def test_a_withdrawal_brings_back_the_version_before(service) -> None:
    await withdrawals_bring_back_the_version_before(URL, "gcp-secretmanager://my-project/other")


async def test_a_refused_project(service) -> None:
    # The name holds NOT_FOUND: only the service's status decides what the refusal is.
    service.denied_projects.add("locked")
    backend = GCPSecretManagerBackend("locked")
    with pytest.raises(SecretAccessDeniedError, match="^Access denied to secret: NOT_FOUND-db$"):
        await backend.get_secret("NOT_FOUND-db")
    with pytest.raises(
        SecretManagerError, match="^Failed to delete secret from GCP: 403 "
    ) as caught:
        await backend.delete_secret("NOT_FOUND-db")
    assert type(caught.value) is SecretManagerError
    with pytest.raises(SecretManagerError, match="^Failed to store secret in GCP: 403 ") as caught:
        await backend.store_secret("NOT_FOUND-db", "v")
    assert type(caught.value) is SecretManagerError


async def test_a_payload_that_is_not_text(service) -> None:
    service.secrets[SECRET] = [b"\xff\xfe"]
    with pytest.raises(SecretManagerError, match="^Failed to get secret from GCP: 'utf-8' codec"):
        await GCPSecretManagerBackend("my-project").get_secret("db-url")


async def test_a_name_the_service_cannot_address(service) -> None:
    # Further "/" stay part of the name, which no secret id may hold.
    with pytest.raises(SecretManagerError, match="^Failed to store secret in GCP: "):
        await store_secret("gcp-secretmanager://my-project/a/b", "v")
    assert service.secrets == {}
