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
    Withdrawal,
    holds,
    raise_failure,
)

# The one entry of a stored secret's data map.
VALUE_KEY = "key"


def _missing(error: Exception) -> bool:
    """Whether Vault answered that nothing is stored there: a 404 (hvac raises InvalidPath for
    exactly that status) that names no error. A path under no engine (a wrong mount point) is
    answered 404 too, naming the route the server has no handler for: a failure of the setting,
    never a missing secret."""
    from hvac.exceptions import InvalidPath

    return isinstance(error, InvalidPath) and not error.errors


def _check_name(name: str) -> None:
    if any(part in (".", "..") for part in name.split("/")):
        # The client resolves such parts, so the request would reach another path, even one
        # outside the mount point.
        raise SecretManagerError(f"Not a Vault secret name: {name} (it has a '.' or '..' part)")


def _engine(client: Any, mount_point: str) -> dict[str, Any] | None:
    """What the server says of the engine at ``mount_point``; None where it does not say (a
    token that may not look, no engine there, a server without the look-up), leaving the
    operation's own answer to tell."""
    from hvac.exceptions import Forbidden, InvalidPath
    from hvac.utils import format_url

    try:
        found = client.adapter.get(
            format_url("/v1/sys/internal/ui/mounts/{mount}", mount=mount_point)
        )
    except (Forbidden, InvalidPath):
        return None
    engine: dict[str, Any] = found["data"]
    return engine


def _check_engine(mount_point: str, engine: dict[str, Any] | None) -> None:
    """Refuse another engine than key-value version 2: a version 1 engine takes each request
    of version 2 as a write or a read of a path of its own."""
    if engine is None:
        return
    version = (engine.get("options") or {}).get("version", "1")
    if engine.get("type") == "kv" and version == "2":
        return
    kind = f"key-value version {version}" if engine.get("type") == "kv" else engine.get("type")
    raise SecretManagerError(
        f"The Vault mount point {mount_point} is a {kind} engine: the Vault backend needs a "
        "key-value version 2 engine."
    )


class VaultBackend(ServiceBackend):
    """One key-value version 2 secret per name, under ``mount_point``, holding {"key": value}."""

    library = (
        "hvac",
        "hvac is required for HashiCorp Vault. Install with: pip install 'kavex[vault]'",
    )

    def __init__(
        self, url: str | None = None, token: str | None = None, mount_point: str = "secret"
    ) -> None:
        super().__init__()
        self.url = url or os.environ.get("VAULT_ADDR")
        self.token = token or os.environ.get("VAULT_TOKEN")
        self.mount_point = mount_point

    def _kv(self, name: str) -> Any:
        """The client's key-value version 2 API, once ``name``, the token and the mount point are
        fit for it; nothing is sent for a name that is not."""
        _check_name(name)
        hvac = self._library()
        if not self.url:
            raise SecretManagerError(
                "Vault URL not configured. Set VAULT_ADDR environment variable."
            )
        client = hvac.Client(url=self.url, token=self.token)
        try:
            authenticated = client.is_authenticated()
            engine = _engine(client, self.mount_point) if authenticated else None
        except Exception as exc:  # sealed, stopped, unreachable: the store's failure, told as such
            raise_failure("Failed to reach Vault: ", exc)
        if not authenticated:
            raise SecretAccessDeniedError("Vault authentication failed. Check VAULT_TOKEN.")
        _check_engine(self.mount_point, engine)
        return client.secrets.kv.v2

    def _store(self, name: str, value: str, kms_key: str | None) -> SecretMetadata:
        kv = self._kv(name)
        self._sending(name)  # whether it makes the secret, the server's metadata tells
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
        kv = self._kv(name)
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
        kv = self._kv(name)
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

    def _withdraw(self, name: str, value: str) -> Withdrawal:
        kv = self._kv(name)
        try:
            return self._bring_back(kv, name, value)
        except SecretManagerError:
            raise
        except Exception as exc:
            if _missing(exc):
                return Withdrawal.ABSENT
            raise_failure("Failed to restore secret in Vault: ", exc, value)

    def _bring_back(self, kv: Any, name: str, value: str) -> Withdrawal:
        about = kv.read_secret_metadata(path=name, mount_point=self.mount_point)["data"]
        latest = int(about["current_version"])
        found = kv.read_secret_version(
            path=name, version=latest, mount_point=self.mount_point, raise_on_deleted_version=False
        )["data"]
        if not holds((found.get("data") or {}).get(VALUE_KEY), value):
            return Withdrawal.ABSENT
        versions: dict[str, dict[str, Any]] = about["versions"]
        earlier = [
            int(number)
            for number, version in versions.items()
            if int(number) < latest and not version["deletion_time"] and not version["destroyed"]
        ]
        if earlier:
            kept = kv.read_secret_version(
                path=name,
                version=max(earlier),
                mount_point=self.mount_point,
                raise_on_deleted_version=True,
            )["data"]["data"]
            # Only over the version read: a store another made meanwhile stays as it is.
            kv.create_or_update_secret(
                path=name, secret=kept, cas=latest, mount_point=self.mount_point
            )
        elif latest == 1 and about["created_time"] == versions.get("1", {}).get("created_time"):
            # Made by the write: metadata made beforehand (an operator's settings) is older.
            kv.delete_metadata_and_all_versions(path=name, mount_point=self.mount_point)
        else:
            raise SecretManagerError(f"Vault holds no earlier version of {name} to bring back")
        return Withdrawal.RESTORED
