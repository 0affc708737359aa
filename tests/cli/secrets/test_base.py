"""The backend interface, its record and errors, and what every backend shares."""

from __future__ import annotations

import sys

import pytest

from kavex.cli import secrets
from kavex.cli.secrets import (
    AWSSecretsManagerBackend,
    FileBackend,
    GCPSecretManagerBackend,
    SecretAccessDeniedError,
    SecretManagerBackend,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    VaultBackend,
)
from kavex.cli.secrets.base import raise_failure
from kavex.core.exceptions import KavexError
from tests.support.secret_backends import every_operation


class Incomplete(SecretManagerBackend):
    async def store_secret(self, name, value, kms_key=None):
        return SecretMetadata(name)

    async def get_secret(self, name):
        return ""


class Complete(Incomplete):
    async def delete_secret(self, name):
        return await super().delete_secret(name)


def test_the_base_and_an_incomplete_backend_cannot_be_built() -> None:
    with pytest.raises(TypeError):
        SecretManagerBackend()  # type: ignore[abstract]
    with pytest.raises(TypeError, match="delete_secret"):
        Incomplete()  # type: ignore[abstract]


async def test_the_base_bodies_do_nothing() -> None:
    assert await Complete().delete_secret("n") is None


def test_metadata_record() -> None:
    assert SecretMetadata("n") == SecretMetadata(name="n", version=None, created_at=None)
    assert SecretMetadata("n", "2", "t") == SecretMetadata("n", "2", "t") != SecretMetadata("n")
    assert repr(SecretMetadata("n", "2")) == (
        "SecretMetadata(name='n', version='2', created_at=None)"
    )


@pytest.mark.parametrize("error", [SecretNotFoundError, SecretAccessDeniedError])
def test_error_family(error: type[SecretManagerError]) -> None:
    with pytest.raises(SecretManagerError):
        raise error("x")
    assert not issubclass(error, KavexError)
    assert not issubclass(SecretManagerError, KavexError)


def test_a_failure_keeps_its_cause_and_hides_an_echoed_value() -> None:
    cause = ValueError("bad parameter")
    with pytest.raises(SecretManagerError) as caught:
        raise_failure("Failed: ", cause, "s3cr3t")
    assert (str(caught.value), caught.value.__cause__) == ("Failed: bad parameter", cause)

    with pytest.raises(SecretManagerError) as caught:
        try:
            raise ValueError("value: s3cr3t, not valid")
        except ValueError as exc:
            raise_failure("Failed: ", exc, "s3cr3t")
    assert str(caught.value) == "Failed: value: [REDACTED], not valid"
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


BACKENDS = {
    "boto3": (
        AWSSecretsManagerBackend,
        "boto3 is required for AWS Secrets Manager. Install with: pip install 'kavex[aws]'",
    ),
    "hvac": (
        lambda: VaultBackend(url="http://127.0.0.1:1", token="t"),
        "hvac is required for HashiCorp Vault. Install with: pip install 'kavex[vault]'",
    ),
    "google.cloud.secretmanager": (
        lambda: GCPSecretManagerBackend("p"),
        "google-cloud-secret-manager is required for GCP. Install with: pip install 'kavex[gcp]'",
    ),
}


@pytest.mark.parametrize(("library", "backend", "message"), [(k, *v) for k, v in BACKENDS.items()])
async def test_a_missing_library_shows_at_each_operation(
    monkeypatch, library: str, backend, message: str
) -> None:
    monkeypatch.setitem(sys.modules, library, None)  # import now fails
    built = backend()  # construction needs no library
    for operation in every_operation(built):
        with pytest.raises(SecretManagerError) as caught:
            await operation
        assert str(caught.value) == message
        assert isinstance(caught.value.__cause__, ImportError)


def test_the_package_surface() -> None:
    modules = {"aws", "base", "file", "gcp", "urls", "vault"}
    public = {name for name in vars(secrets) if not name.startswith("_")} - modules
    assert set(secrets.__all__) == public
    assert secrets.logger.name == "kavex.cli.secrets"
    assert issubclass(FileBackend, SecretManagerBackend)


def test_importing_the_package_loads_no_client_library() -> None:
    import subprocess

    probe = (
        "import sys, kavex.cli.secrets; "
        "print([m for m in ('boto3', 'hvac', 'google.cloud.secretmanager') if m in sys.modules])"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
