"""Secret URLs: which backend and name a URL gives, its refusals, and the three operations."""

from __future__ import annotations

import logging

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.cli.secrets import (
    AWSSecretsManagerBackend,
    FileBackend,
    GCPSecretManagerBackend,
    SecretMetadata,
    VaultBackend,
    delete_secret,
    get_secret,
    parse_secret_url,
    store_secret,
)
from kavex.cli.secrets import urls as secret_urls

AWS, VAULT, GCP, FILE = (
    AWSSecretsManagerBackend,
    VaultBackend,
    GCPSecretManagerBackend,
    FileBackend,
)


def settings_of(backend) -> tuple:
    if isinstance(backend, AWS):
        return AWS, backend.region
    if isinstance(backend, VAULT):
        return VAULT, backend.mount_point
    if isinstance(backend, GCP):
        return GCP, backend.project_id
    return FILE, backend.allow_insecure


@pytest.mark.parametrize(
    ("url", "expected", "name"),
    [
        ("aws-secretsmanager://prod/db-url?region=eu-west-1", (AWS, "eu-west-1"), "prod/db-url"),
        ("aws-secretsmanager://api-key", (AWS, None), "api-key"),
        ("aws-secretsmanager://api-key?region=", (AWS, None), "api-key"),
        (
            "aws-secretsmanager://api-key?region=eu-west-1&region=us-east-1",
            (AWS, "eu-west-1"),
            "api-key",
        ),
        ("aws-secretsmanager://api-key?Region=eu-west-1", (AWS, None), "api-key"),
        ("AWS-SecretsManager://api-key", (AWS, None), "api-key"),
        ("aws-secretsmanager://a%2Fb#part", (AWS, None), "a%2Fb"),
        ("aws-secretsmanager://a;b?region=eu%2Dwest+1", (AWS, "eu-west 1"), "a;b"),
        ("vault://secret/path", (VAULT, "secret"), "secret/path"),
        ("vault://secret/path?mount_point=kv", (VAULT, "kv"), "secret/path"),
        ("vault:team/path", (VAULT, "secret"), "team/path"),
        ("gcp-secretmanager://my-project/db-url", (GCP, "my-project"), "db-url"),
        ("gcp-secretmanager://my-project/a/b", (GCP, "my-project"), "a/b"),
        ("gcp-secretmanager://my-project/", (GCP, "my-project"), ""),
        ("gcp-secretmanager:///db-url", (GCP, ""), "db-url"),
        ("gcp-secretmanager://p/n?x=1", (GCP, "p"), "n"),
        ("file:///var/secrets/api-key", (FILE, False), "/var/secrets/api-key"),
        ("file://secrets/api-key", (FILE, False), "/api-key"),
        ("file:relative/api-key", (FILE, False), "relative/api-key"),
        ("file://host", (FILE, False), ""),
        ("  \tvault://a\n/b ", (VAULT, "secret"), "a/b "),
    ],
)
def test_what_a_url_gives(url: str, expected: tuple, name: str) -> None:
    backend, parsed = parse_secret_url(url)
    assert (settings_of(backend), parsed) == (expected, name)


@pytest.mark.parametrize(
    ("url", "message"),
    [
        (
            "gcp-secretmanager://my-project?x=1",
            "Invalid GCP secret URL: gcp-secretmanager://my-project?x=1. "
            "Expected: gcp-secretmanager://project-id/secret-name",
        ),
        (
            "/var/secrets/api-key",
            "Unsupported secret URL scheme: . "
            "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://",
        ),
        (
            "S3://bucket/key",
            "Unsupported secret URL scheme: s3. "
            "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://",
        ),
        ("vault://[team/path", "Invalid IPv6 URL"),
    ],
)
def test_refused_urls(url: str, message: str) -> None:
    with pytest.raises(ValueError) as caught:
        parse_secret_url(url)
    assert str(caught.value) == message


@settings(derandomize=True, max_examples=200, deadline=None, database=None)
@given(
    st.one_of(
        st.text(),
        st.builds(
            "".join,
            st.lists(
                st.sampled_from(
                    ["aws-secretsmanager:", "vault:", "gcp-secretmanager:", "file:", "//", "/",
                     "?", "#", "&", "=", "region", "mount_point", "[", "]", "%", "\t", " ", "a"]
                ),
                max_size=12,
            ),
        ),
    ),
    st.booleans(),
)  # fmt: skip
def test_any_text_gives_a_backend_or_a_value_error(url: str, allow_insecure: bool) -> None:
    try:
        backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure)
    except ValueError:
        return
    assert isinstance(name, str)
    assert isinstance(backend, AWS | VAULT | GCP | FILE)


@settings(derandomize=True, max_examples=100, deadline=None, database=None)
@given(st.text(alphabet="abcXYZ019-_./+", min_size=1), st.text(alphabet="abc-19", min_size=1))
def test_an_aws_name_and_region_come_through_unchanged(name: str, region: str) -> None:
    backend, parsed = parse_secret_url(f"aws-secretsmanager://{name}?region={region}")
    assert (parsed, backend.region) == (name, region)


@pytest.mark.parametrize(
    ("url", "allow"), [("file:///tmp/k", False), ("file:///tmp/k", True), ("vault://a/b", False)]
)
def test_reading_a_url_warns_of_nothing(caplog, url: str, allow: bool) -> None:
    # The file backend warns when it is used, once per process; a parsed URL is not a use.
    caplog.set_level(logging.DEBUG, logger="kavex.cli.secrets")
    backend, _ = parse_secret_url(url, allow_insecure_file=allow)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == []
    if isinstance(backend, FILE):
        assert backend.allow_insecure is allow


class Recording:
    """A backend that records its calls, standing in for the one a URL would give."""

    def __init__(self) -> None:
        self.calls: list[tuple] = []

    async def store_secret(self, *args):
        self.calls.append(("store", *args))
        return SecretMetadata(args[0], "7")

    async def get_secret(self, *args):
        self.calls.append(("get", *args))
        return "value"

    async def delete_secret(self, *args):
        self.calls.append(("delete", *args))
        return False


@pytest.mark.parametrize("url", ["aws-secretsmanager://n", "vault://n"])
async def test_the_operations_pass_everything_through(monkeypatch, url: str) -> None:
    recording = Recording()
    parsed: list[tuple] = []

    def parse(url: str, allow_insecure_file: bool = False):
        parsed.append((url, allow_insecure_file))
        return recording, "n"

    monkeypatch.setattr(secret_urls, "parse_secret_url", parse)
    assert await store_secret(url=url, value="v", kms_key="k", allow_insecure_file=True) == (
        SecretMetadata("n", "7")
    )
    assert await get_secret(url) == "value"
    assert await delete_secret(url, allow_insecure_file=True) is False
    assert recording.calls == [("store", "n", "v", "k"), ("get", "n"), ("delete", "n")]
    assert parsed == [(url, True), (url, False), (url, True)]


async def test_a_bad_url_shows_when_the_operation_is_awaited() -> None:
    pending = get_secret("ftp://x")
    with pytest.raises(ValueError, match="^Unsupported secret URL scheme: ftp"):
        await pending
