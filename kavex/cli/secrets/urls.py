"""Secret URLs: one string that names a secret store and the secret in it, and the three
operations that run on the store it names."""

from __future__ import annotations

from urllib.parse import parse_qs, urlsplit

from kavex.cli.secrets.aws import AWSSecretsManagerBackend
from kavex.cli.secrets.base import SecretManagerBackend, SecretMetadata
from kavex.cli.secrets.file import FileBackend
from kavex.cli.secrets.gcp import GCPSecretManagerBackend
from kavex.cli.secrets.vault import VaultBackend


def _first(query: str, parameter: str) -> str | None:
    # parse_qs drops pairs with an empty value; a repeated name gives its first value.
    values = parse_qs(query).get(parameter) if query else None
    return values[0] if values else None


def parse_secret_url(
    url: str, allow_insecure_file: bool = False
) -> tuple[SecretManagerBackend, str]:
    """Parse a secret URL and return the appropriate backend.

    ``allow_insecure_file`` permits the file backend outside development environments; other
    schemes ignore it. Raises ``ValueError`` if the URL scheme is not supported.
    """
    # urlsplit, not urlparse: neither decodes, and ";" must stay part of the name.
    parts = urlsplit(url)
    location = parts.netloc + parts.path
    if parts.scheme == "aws-secretsmanager":
        return AWSSecretsManagerBackend(_first(parts.query, "region")), location
    if parts.scheme == "vault":
        return VaultBackend(mount_point=_first(parts.query, "mount_point") or "secret"), location
    if parts.scheme == "gcp-secretmanager":
        pieces = location.split("/", 1)
        if len(pieces) != 2:
            raise ValueError(
                f"Invalid GCP secret URL: {url}. Expected: gcp-secretmanager://project-id/secret-name"
            )
        return GCPSecretManagerBackend(project_id=pieces[0]), pieces[1]
    if parts.scheme == "file":
        # The backend warns when it is used, once per process.
        return FileBackend(allow_insecure=allow_insecure_file), parts.path
    raise ValueError(
        f"Unsupported secret URL scheme: {parts.scheme}. "
        "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://"
    )


async def store_secret(
    url: str, value: str, kms_key: str | None = None, allow_insecure_file: bool = False
) -> SecretMetadata:
    """Store a secret using the appropriate backend based on URL."""
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.store_secret(name, value, kms_key)


async def get_secret(url: str, allow_insecure_file: bool = False) -> str:
    """Retrieve a secret using the appropriate backend based on URL. Returns the secret value."""
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.get_secret(name)


async def delete_secret(url: str, allow_insecure_file: bool = False) -> bool:
    """Delete a secret using the appropriate backend based on URL.

    Returns true if deleted, false if not found.
    """
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.delete_secret(name)
