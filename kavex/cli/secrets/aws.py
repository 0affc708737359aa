"""Secrets kept in AWS Secrets Manager, through boto3 with its own credentials and endpoint."""

from __future__ import annotations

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

NOT_FOUND = "ResourceNotFoundException"
EXISTS = "ResourceExistsException"
# The service's own code for a refusal, and the generic one of a refused policy check.
ACCESS_DENIED = frozenset({"AccessDeniedException", "AccessDenied"})
# The staging labels of the version readers get and of the one before it.
CURRENT = "AWSCURRENT"
PREVIOUS = "AWSPREVIOUS"


def _answer(error: Exception) -> tuple[str | None, int | None]:
    """The service's error code ("ResourceNotFoundException", ...) and HTTP status of a failed
    call; none for an error that is not the service's answer."""
    from botocore.exceptions import ClientError

    if not isinstance(error, ClientError):
        return None, None
    details, meta = error.response.get("Error"), error.response.get("ResponseMetadata")
    code = details.get("Code") if isinstance(details, dict) else None
    status = meta.get("HTTPStatusCode") if isinstance(meta, dict) else None
    return (
        code if isinstance(code, str) else None,
        status if isinstance(status, int) else None,
    )


def _staged(stages: dict[str, list[str]], label: str) -> str | None:
    """The version that carries the staging ``label``, if one does."""
    return next((version for version, labels in stages.items() if label in labels), None)


def _refused(error: Exception) -> bool:
    code, status = _answer(error)
    return code in ACCESS_DENIED or status == 403


class AWSSecretsManagerBackend(ServiceBackend):
    """One Secrets Manager secret per name; the value is its secret string."""

    library = (
        "boto3",
        "boto3 is required for AWS Secrets Manager. Install with: pip install 'kavex[aws]'",
    )

    def __init__(self, region: str | None = None) -> None:
        super().__init__()
        self.region = region

    def _get_client(self) -> Any:
        boto3 = self._library()
        from botocore.exceptions import NoRegionError  # loaded with boto3

        try:
            return boto3.client("secretsmanager", region_name=self.region)
        except NoRegionError:
            raise SecretManagerError(
                "AWS Secrets Manager needs a region: add ?region=... to the secret URL, or set "
                "AWS_REGION or AWS_DEFAULT_REGION."
            ) from None

    def check_ready(self) -> None:
        # Building the client reads the region and credentials settings; no request is sent.
        self._get_client()

    def _store(self, name: str, value: str, kms_key: str | None) -> SecretMetadata:
        client = self._get_client()
        arguments = {"Name": name, "SecretString": value}
        if kms_key:
            arguments["KmsKeyId"] = kms_key
        try:
            try:
                self._sending(name, making=True)
                answer = client.create_secret(**arguments)
            except Exception as exc:
                if _answer(exc)[0] != EXISTS:
                    raise
                # A new version of the existing secret; its key stays as it was.
                self._sending(name)
                answer = client.put_secret_value(SecretId=name, SecretString=value)
        except Exception as exc:
            raise_failure("Failed to store secret in AWS: ", exc, value)
        return SecretMetadata(name=name, version=answer.get("VersionId"))

    def _get(self, name: str) -> str:
        client = self._get_client()
        try:
            value: str = client.get_secret_value(SecretId=name)["SecretString"]
            return value
        except Exception as exc:
            if _answer(exc)[0] == NOT_FOUND:
                raise SecretNotFoundError(f"Secret not found: {name}") from exc
            if _refused(exc):
                raise SecretAccessDeniedError(f"Access denied to secret: {name}") from exc
            raise_failure("Failed to get secret from AWS: ", exc)

    def _delete(self, name: str) -> bool:
        client = self._get_client()
        try:
            # A forced delete of a name that holds nothing succeeds as well: ask first, so that
            # a missing secret answers false rather than true.
            client.describe_secret(SecretId=name)
            client.delete_secret(SecretId=name, ForceDeleteWithoutRecovery=True)
        except Exception as exc:
            if _answer(exc)[0] == NOT_FOUND:
                return False
            raise_failure("Failed to delete secret from AWS: ", exc)
        return True

    def _withdraw(self, name: str, value: str) -> Withdrawal:
        client = self._get_client()
        try:
            stages = client.describe_secret(SecretId=name).get("VersionIdsToStages") or {}
            current, previous = _staged(stages, CURRENT), _staged(stages, PREVIOUS)
            if current is None:
                return Withdrawal.ABSENT
            found = client.get_secret_value(SecretId=name, VersionId=current).get("SecretString")
            if not holds(found, value):
                return Withdrawal.ABSENT
            if previous is not None:
                # The value before comes back as the current version, where readers find it.
                kept = client.get_secret_value(SecretId=name, VersionId=previous)["SecretString"]
                client.put_secret_value(SecretId=name, SecretString=kept)
            elif name in self._made and len(stages) == 1:
                client.delete_secret(SecretId=name, ForceDeleteWithoutRecovery=True)
            else:
                raise SecretManagerError(f"AWS holds no earlier version of {name} to bring back")
        except SecretManagerError:
            raise
        except Exception as exc:
            if _answer(exc)[0] == NOT_FOUND:
                return Withdrawal.ABSENT
            raise_failure("Failed to restore secret in AWS: ", exc, value)
        return Withdrawal.RESTORED
