"""Secrets kept in a HashiCorp Vault key-value version 2 engine, through hvac."""

from __future__ import annotations

import os
from typing import Any

from kavex.cli.secrets.base import (
    SecretAccessDeniedError,
    SecretManagerError,
    SecretMetadata,
    SecretNotFoundError,
    ServiceBackend,
    raise_failure,
)

# The one entry of a stored secret's data map.
VALUE_KEY = "key"


def _missing(error: Exception) -> bool:
    """Whether Vault answered 404: hvac raises InvalidPath for exactly that status."""
    from hvac.exceptions import InvalidPath

    return isinstance(error, InvalidPath)


class VaultBackend(ServiceBackend):
    """One key-value version 2 secret per name, under ``mount_point``, holding {"key": value}."""

    library = (
        "hvac",
        "hvac is required for HashiCorp Vault. Install with: pip install 'kavex[vault]'",
    )

    def __init__(
        self, url: str | None = None, token: str | None = None, mount_point: str = "secret"
    ) -> None:
        self.url = url or os.environ.get("VAULT_ADDR")
        self.token = token or os.environ.get("VAULT_TOKEN")
        self.mount_point = mount_point

    def _get_client(self) -> Any:
        hvac = self._library()
        if not self.url:
            raise SecretManagerError(
                "Vault URL not configured. Set VAULT_ADDR environment variable."
            )
        client = hvac.Client(url=self.url, token=self.token)
        if not client.is_authenticated():
            raise SecretAccessDeniedError("Vault authentication failed. Check VAULT_TOKEN.")
        return client

    def _store(self, name: str, value: str, kms_key: str | None) -> SecretMetadata:
        kv = self._get_client().secrets.kv.v2
        try:
            written = kv.create_or_update_secret(
                path=name, secret={VALUE_KEY: value}, mount_point=self.mount_point
            )["data"]
            return SecretMetadata(
                name=name, version=str(written["version"]), created_at=written["created_time"]
            )
        except Exception as exc:
            raise_failure("Failed to store secret in Vault: ", exc, value)

    def _get(self, name: str) -> str:
        kv = self._get_client().secrets.kv.v2
        try:
            # A deleted latest version reads as missing, as a never-written one does.
            answer = kv.read_secret_version(
                path=name, mount_point=self.mount_point, raise_on_deleted_version=True
            )
            value = answer["data"]["data"][VALUE_KEY]
        except Exception as exc:
            if _missing(exc):
                raise SecretNotFoundError(f"Secret not found: {name}") from exc
            raise_failure("Failed to get secret from Vault: ", exc)
        if not isinstance(value, str):
            # Written by other means than this backend: a value the caller cannot use as text.
            raise SecretManagerError(
                f"Failed to get secret from Vault: the '{VALUE_KEY}' entry of {name} is not text"
            )
        return value

    def _delete(self, name: str) -> bool:
        kv = self._get_client().secrets.kv.v2
        try:
            # Vault deletes a path that holds nothing without complaint: ask first, so that a
            # missing secret answers false rather than true.
            kv.read_secret_metadata(path=name, mount_point=self.mount_point)
            kv.delete_metadata_and_all_versions(path=name, mount_point=self.mount_point)
        except Exception as exc:
            if _missing(exc):
                return False
            raise_failure("Failed to delete secret from Vault: ", exc)
        return True
