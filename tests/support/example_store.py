"""The documented Django example on a server of its own: the variables of its setup, what a
caller holds (a session with a right, keys with and without a scope) and the audit events it
stored. The gateway that seeds the store is built from the process environment."""

from __future__ import annotations

import secrets
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass

import psycopg2
import pytest

from examples.native_gateway import build_gateway
from kavex.core.types.api_key import ApiKeyTier
from kavex.core.types.inputs import PasswordCredentials, UserCreateInput
from kavex.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from tests.support.native_store import grant
from tests.support.postgres import Server

PASSWORD = "Example-passw0rd!"


@dataclass(frozen=True)
class Credentials:
    """A reader's session (granted "reports:read") and a key with "status:read"."""

    bearer: dict[str, str]
    key: dict[str, str]
    key_id: str


def environment(server: Server) -> dict[str, str]:
    """The documented variables on the server's "postgres" database; cheap bcrypt rounds."""
    return {
        "KAVEX_DATABASE_URL": server.async_url("postgres"),
        "KAVEX_SECRET_KEY": secrets.token_urlsafe(32),
        "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM": "aes-256-gcm",
        "KAVEX_CRYPTO_ENCRYPTION_KEYS": f"1:{AesGcmEncryption.generate_key()}",
        "KAVEX_CRYPTO_BCRYPT_ROUNDS": "4",
        "DJANGO_SECRET_KEY": secrets.token_urlsafe(32),
    }


async def new_key(scopes: list[str]) -> tuple[str, str]:
    """A new organisation key of the store with ``scopes``: its id and the key."""
    gateway = build_gateway()
    try:
        provider: object = gateway.api_key_provider
        record, key = await provider.create_api_key(  # type: ignore[attr-defined]
            f"probe-{secrets.token_hex(4)}", ApiKeyTier.ORGANIZATION, "default", scopes=scopes
        )
    finally:
        await gateway.close()
    return record.id, key


@contextmanager
def environment_in_force(env: dict[str, str]) -> Iterator[dict[str, str]]:
    """``env`` set in this process for the block too: the gateway that seeds the store here
    reads it."""
    with pytest.MonkeyPatch.context() as patch:
        for name, value in env.items():
            patch.setenv(name, value)
        yield env


async def make_credentials() -> Credentials:
    gateway = build_gateway()
    try:
        created = await gateway.create_user_with_password(
            UserCreateInput(email="reader@example.com"), PASSWORD, "default"
        )
        await grant(gateway.user_store, "reports:read", user_id=created.value.id)
        login = await gateway.authenticate(
            PasswordCredentials(email="reader@example.com", password=PASSWORD), "default"
        )
    finally:
        await gateway.close()
    assert login.token is not None, login.error
    key_id, key = await new_key(["status:read"])
    return Credentials(
        {"Authorization": f"Bearer {login.token.access_token}"}, {"X-API-Key": key}, key_id
    )


def stored_denials(server: Server, key_id: str) -> int:
    """The permission-denied events stored for the key (its actor id is cut to the column)."""
    with psycopg2.connect(server.dsn("postgres")) as conn, conn.cursor() as cur:
        cur.execute(
            "SELECT count(*) FROM kavex.audit_events"
            " WHERE event_type = 'permission_denied' AND %s LIKE user_id || '%%'",
            (f"api_key:{key_id}",),
        )
        row = cur.fetchone()
    conn.close()
    return int(row[0]) if row else 0
