"""The messages of a failed start say nothing of the database password: the same text whatever
the password, however short, and whatever it equals in the URL (the user, the host, the port)."""

from __future__ import annotations

import pytest

from kavex.cli.errors import describe_error
from kavex.core.crypto_config import CryptoConfig
from kavex.providers.native import NativeConfig, NativeProvider
from kavex.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from kavex.providers.native.database_url import EXPECTED_FORM
from tests.support.closed_port import closed_port

SECRET_KEY = "k" * 40
CRYPTO = CryptoConfig(
    encryption_algorithm="aes-256-gcm", encryption_keys={1: AesGcmEncryption.generate_key()}
)


# Stands for the closed port in the cases, so that their names stay the same between workers.
CLOSED = "closed-port"
OTHER_PASSWORD = "Xq7-unrelated-secret"

# scheme, user, password, host, port
CASES = [
    ("postgres", "postgres", "postgres", "db", "5432"),  # the form many hosts hand out
    ("postgres", "app", "p", "db.example", "5432"),
    ("postgresql+psycopg2", "app", "q", "127.0.0.1", "5432"),
    ("mysql", "root", "1", "127.0.0.1", "3306"),
    ("postgresql+asyncpg", "app", "1", "127.0.0.1", CLOSED),
    ("postgresql", "app", "127.0.0.1", "127.0.0.1", CLOSED),  # the host's own text
    ("postgresql", "app", CLOSED, "127.0.0.1", CLOSED),  # the port's
    ("postgresql+asyncpg", "p", "p", "127.0.0.1", CLOSED),  # the user's, one letter
]
FOREIGN = ("postgres", "postgresql+psycopg2", "mysql")


def url(scheme: str, user: str, password: str, host: str, port: str) -> str:
    return f"{scheme}://{user}:{password}@{host}:{port}/app"


async def messages(database_url: str) -> list[str]:
    """What a start over ``database_url`` reports: its checks, then the start's own failure."""
    config = NativeConfig(
        database_url=database_url,
        secret_key=SECRET_KEY,
        crypto_config=CRYPTO,
        connect_timeout=2,
    )
    said = [f"{issue.field}: {issue.message}" for issue in config.verify().errors]
    connected = await config.verify_connection()
    said += [f"{issue.field}: {issue.message}" for issue in connected.errors]
    try:
        provider = NativeProvider(config)
        try:
            await provider.initialize()
        finally:
            await provider.close()
    except Exception as exc:
        said.append(describe_error(exc))
    return said


@pytest.mark.parametrize(("scheme", "user", "password", "host", "port"), CASES)
async def test_no_message_tells_anything_of_the_password(
    scheme: str, user: str, password: str, host: str, port: str
) -> None:
    closed = str(closed_port())
    password, port = (closed if part == CLOSED else part for part in (password, port))
    said = await messages(url(scheme, user, password, host, port))
    assert said == await messages(url(scheme, user, OTHER_PASSWORD, host, port))
    assert said and not any("[REDACTED]" in line or OTHER_PASSWORD in line for line in said)
    if scheme in FOREIGN:
        # The schemes to use, readable.
        assert EXPECTED_FORM in said[-1]
    else:
        assert host in said[-1] and port in said[-1], said


@pytest.mark.parametrize(
    "form",
    [
        "mysql://root@127.0.0.1:3306/app?password={}",
        "postgres://postgres@db:5432/app?sslmode=disable&password={}",
    ],
)
async def test_no_message_tells_a_password_in_the_query_string(form: str) -> None:
    said = await messages(form.format("p"))
    assert said == await messages(form.format(OTHER_PASSWORD))
    assert EXPECTED_FORM in said[-1]
