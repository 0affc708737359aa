"""The AWS Secrets Manager backend, with the real boto3 client against moto's server on loopback."""

from __future__ import annotations

import json

import boto3
import pytest
from moto import settings as moto_settings

from kavex.cli.secrets import (
    AWSSecretsManagerBackend,
    SecretAccessDeniedError,
    SecretManagerError,
    SecretNotFoundError,
    delete_secret,
    get_secret,
    store_secret,
)
from tests.support.moto_aws import fresh_sdk_session
from tests.support.secret_backends import withdrawals_bring_back_the_version_before

REGION = "eu-west-1"
URL = f"aws-secretsmanager://prod/db-url?region={REGION}"


@pytest.fixture(autouse=True)
def aws(aws_sdk: str) -> str:
    return aws_sdk


def service(region: str = REGION):
    return boto3.client("secretsmanager", region_name=region)


async def test_store_read_overwrite_and_delete_through_the_url() -> None:
    first = await store_secret(URL, "postgresql://one")
    assert first.name == "prod/db-url" and first.version and first.created_at is None
    assert await get_secret(URL) == "postgresql://one"

    second = await store_secret(URL, "postgresql://two")
    assert second.version not in (None, first.version)
    assert await get_secret(URL) == "postgresql://two"

    assert await delete_secret(URL) is True
    assert await delete_secret(URL) is False
    with pytest.raises(SecretNotFoundError, match="^Secret not found: prod/db-url$") as caught:
        await get_secret(URL)
    assert caught.value.__cause__ is not None
    # Forced deletion: the name is free again at once, with no recovery window.
    assert (await store_secret(URL, "three")).version


async def test_a_withdrawal_brings_back_the_version_before() -> None:
    await withdrawals_bring_back_the_version_before(
        URL, f"aws-secretsmanager://other?region={REGION}"
    )


async def test_without_a_region_the_sdk_default_applies() -> None:
    await store_secret("aws-secretsmanager://api-key", "v")
    assert service("us-east-1").get_secret_value(SecretId="api-key")["SecretString"] == "v"
    assert AWSSecretsManagerBackend().region is None


@pytest.mark.parametrize(
    ("kms_key", "sent"), [("alias/kavex", "alias/kavex"), ("", None), (None, None)]
)
async def test_kms_key_goes_only_to_a_new_secret(kms_key: str | None, sent: str | None) -> None:
    backend = AWSSecretsManagerBackend(REGION)
    await backend.store_secret("k", "v1", kms_key)
    assert service().describe_secret(SecretId="k").get("KmsKeyId") == sent
    await backend.store_secret("k", "v2", "alias/other")
    assert service().describe_secret(SecretId="k").get("KmsKeyId") == sent
    assert await backend.get_secret("k") == "v2"


async def test_a_secret_without_a_string_is_not_readable() -> None:
    service().create_secret(Name="binary", SecretBinary=b"\x00\x01")
    with pytest.raises(SecretManagerError) as caught:
        await AWSSecretsManagerBackend(REGION).get_secret("binary")
    assert str(caught.value) == "Failed to get secret from AWS: 'SecretString'"
    assert isinstance(caught.value.__cause__, KeyError)


async def test_a_value_the_sdk_echoes_is_hidden() -> None:
    with pytest.raises(SecretManagerError) as caught:
        await AWSSecretsManagerBackend(REGION).store_secret("n", 918273645)  # type: ignore[arg-type]
    assert str(caught.value).startswith("Failed to store secret in AWS: ")
    assert "918273645" not in str(caught.value) and "[REDACTED]" in str(caught.value)
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


@pytest.fixture
def restricted(monkeypatch) -> None:
    """Credentials of a user allowed only to create secrets, with moto checking every call."""
    iam = boto3.client("iam", region_name="us-east-1")
    iam.create_user(UserName="ci")
    policy = {
        "Version": "2012-10-17",
        "Statement": [
            {"Effect": "Allow", "Action": "secretsmanager:CreateSecret", "Resource": "*"}
        ],
    }
    iam.put_user_policy(UserName="ci", PolicyName="create", PolicyDocument=json.dumps(policy))
    keys = iam.create_access_key(UserName="ci")["AccessKey"]
    service().create_secret(Name="guarded", SecretString="v")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", keys["AccessKeyId"])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", keys["SecretAccessKey"])
    fresh_sdk_session(monkeypatch)
    monkeypatch.setattr(moto_settings, "INITIAL_NO_AUTH_ACTION_COUNT", 0)


async def test_refused_access(restricted) -> None:
    backend = AWSSecretsManagerBackend(REGION)
    with pytest.raises(SecretAccessDeniedError, match="^Access denied to secret: guarded$"):
        await backend.get_secret("guarded")
    with pytest.raises(SecretManagerError, match="^Failed to delete secret from AWS: ") as caught:
        await backend.delete_secret("guarded")
    assert "AccessDenied" in str(caught.value)
    # The secret exists, so the store turns into an update, which this user may not make.
    with pytest.raises(SecretManagerError, match="^Failed to store secret in AWS: ") as caught:
        await backend.store_secret("guarded", "new")
    assert type(caught.value) is SecretManagerError
    assert "PutSecretValue" in str(caught.value)
