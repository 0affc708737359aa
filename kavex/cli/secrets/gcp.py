"""Secrets kept in Google Cloud Secret Manager, through its client library with its own
credentials and endpoint."""

from __future__ import annotations

import contextlib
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


def _number(version_name: str) -> int:
    """The number of a version's resource name (".../versions/3")."""
    return int(version_name.rsplit("/", 1)[-1])


class GCPSecretManagerBackend(ServiceBackend):
    """One secret per name in the project, automatically replicated, a version per store."""

    library = (
        "google.cloud.secretmanager",
        "google-cloud-secret-manager is required for GCP. Install with: pip install 'kavex[gcp]'",
    )

    def __init__(self, project_id: str | None = None) -> None:
        super().__init__()
        self.project_id = project_id

    def _get_client(self) -> Any:
        return self._library().SecretManagerServiceClient()

    def _secret_path(self, name: str) -> str:
        return f"projects/{self.project_id}/secrets/{name}"

    def _store(self, name: str, value: str, kms_key: str | None) -> SecretMetadata:
        client = self._get_client()
        # Mostly "already exists"; a principal that may only add versions is refused here too.
        # Adding the version below reports whatever really stands in the way.
        made = False
        with contextlib.suppress(Exception):
            client.create_secret(
                request={
                    "parent": f"projects/{self.project_id}",
                    "secret_id": name,
                    "secret": {"replication": {"automatic": {}}},
                }
            )
            made = True
        self._sending(name, making=made)
        try:
            version = client.add_secret_version(
                request={
                    "parent": self._secret_path(name),
                    "payload": {"data": value.encode("utf-8")},
                }
            )
            return SecretMetadata(name=name, version=version.name.rsplit("/", 1)[-1])
        except Exception as exc:
            raise_failure("Failed to store secret in GCP: ", exc, value)

    def _get(self, name: str) -> str:
        client = self._get_client()
        # Forbidden: HTTP's 403, of which gRPC's PERMISSION_DENIED is a kind; loaded with the client.
        from google.api_core.exceptions import Forbidden, NotFound

        try:
            answer = client.access_secret_version(
                request={"name": f"{self._secret_path(name)}/versions/latest"}
            )
            value: str = answer.payload.data.decode("utf-8")
            return value
        except NotFound as exc:
            raise SecretNotFoundError(f"Secret not found: {name}") from exc
        except Forbidden as exc:
            raise SecretAccessDeniedError(f"Access denied to secret: {name}") from exc
        except Exception as exc:
            raise_failure("Failed to get secret from GCP: ", exc)

    def _delete(self, name: str) -> bool:
        client = self._get_client()
        from google.api_core.exceptions import NotFound  # loaded with the client

        try:
            client.delete_secret(request={"name": self._secret_path(name)})
        except NotFound:
            return False
        except Exception as exc:
            raise_failure("Failed to delete secret from GCP: ", exc)
        return True

    def _withdraw(self, name: str, value: str) -> Withdrawal:
        client = self._get_client()
        from google.api_core.exceptions import NotFound  # loaded with the client

        path = self._secret_path(name)
        try:
            latest = client.access_secret_version(request={"name": f"{path}/versions/latest"})
            if not holds(latest.payload.data.decode("utf-8", "replace"), value):
                return Withdrawal.ABSENT
            versions = list(client.list_secret_versions(request={"parent": path}))
            earlier = [
                version
                for version in versions
                if _number(version.name) < _number(latest.name) and version.state.name == "ENABLED"
            ]
            if earlier:
                kept = max(earlier, key=lambda version: _number(version.name))
                data = client.access_secret_version(request={"name": kept.name}).payload.data
                # Readers take the latest version: the value before comes back as a new one.
                client.add_secret_version(request={"parent": path, "payload": {"data": data}})
            elif name in self._made and len(versions) == 1:
                client.delete_secret(request={"name": path})
            else:
                raise SecretManagerError(f"GCP holds no earlier version of {name} to bring back")
        except SecretManagerError:
            raise
        except NotFound:
            return Withdrawal.ABSENT
        except Exception as exc:
            raise_failure("Failed to restore secret in GCP: ", exc, value)
        return Withdrawal.RESTORED
