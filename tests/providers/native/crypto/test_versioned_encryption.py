"""Fernet under versioned keys: the published Fernet vectors, rotation and every refusal."""

from __future__ import annotations

import base64
import hashlib
import hmac
import struct

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from kavex.core.crypto_config import CryptoConfig
from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto import VersionedFernet
from kavex.providers.native.crypto.versioned_encryption import ENCRYPTED_PATTERN

# The Fernet format's published generate/verify case: "hello" at 1985-10-26T01:20:00-07:00.
VECTOR_SECRET = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="
VECTOR_TOKEN = "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA=="
VECTOR_TIME = 499162800
VECTOR_IV = bytes(range(16))

FORMAT = "Invalid encrypted format. Expected 'v{version}:{ciphertext}'"
NO_AAD = (
    "Fernet does not support Associated Authenticated Data (AAD). "
    "Use AES-256-GCM (encryption_algorithm='aes-256-gcm') for AAD binding."
)


def refused(version: int) -> str:
    return (
        f"Failed to decrypt data with key version {version}. "
        "This may indicate wrong key or corrupted data."
    )


def unknown(version: int | str, available: str) -> str:
    return (
        f"Unknown encryption key version: {version}. Available versions: {available}. "
        "The key for this version may have been removed."
    )


def signed_token(ciphertext: bytes, *, iv: bytes = VECTOR_IV, version: int = 0x80) -> str:
    """A token under the vector's secret, signed properly around whatever ciphertext is given."""
    raw = base64.urlsafe_b64decode(VECTOR_SECRET)
    body = bytes([version]) + struct.pack(">Q", VECTOR_TIME) + iv + ciphertext
    mac = hmac.new(raw[:16], body, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(body + mac).decode()


def cbc(plaintext: bytes, *, pad: bool = True, iv: bytes = VECTOR_IV) -> bytes:
    if pad:
        padder = padding.PKCS7(128).padder()
        plaintext = padder.update(plaintext) + padder.finalize()
    encryptor = Cipher(
        algorithms.AES(base64.urlsafe_b64decode(VECTOR_SECRET)[16:]), modes.CBC(iv)
    ).encryptor()
    return encryptor.update(plaintext) + encryptor.finalize()


@pytest.fixture
def vector() -> VersionedFernet:
    return VersionedFernet.from_single_key(VECTOR_SECRET)


@pytest.fixture
def keys() -> dict[int, str]:
    return {1: VersionedFernet.generate_key(), 2: VersionedFernet.generate_key()}


def test_the_published_token_decrypts_without_expiry(vector: VersionedFernet) -> None:
    # Made in 1985: there is no time limit on stored secrets.
    assert vector.decrypt(f"v1:{VECTOR_TOKEN}") == "hello"
    assert signed_token(cbc(b"hello")) == VECTOR_TOKEN


INVALID_TOKENS = {
    "incorrect mac": VECTOR_TOKEN[:-4]
    + ("A" if VECTOR_TOKEN[-4] != "A" else "B")
    + VECTOR_TOKEN[-3:],
    "too short": base64.urlsafe_b64encode(base64.urlsafe_b64decode(VECTOR_TOKEN)[:20]).decode(),
    "invalid base64": VECTOR_TOKEN[:10] + VECTOR_TOKEN[11:],
    "unknown version byte": signed_token(cbc(b"hello"), version=0x81),
    "payload size not multiple of block size": signed_token(cbc(b"hello")[:15]),
    "payload padding error": signed_token(cbc(b"0123456789abcdef", pad=False)),
    "incorrect IV (causes padding error)": signed_token(cbc(b"hello"), iv=VECTOR_IV[:-1] + b"\x00"),
    "plaintext not UTF-8": signed_token(cbc(b"\xff\xfe")),
    "not ASCII": VECTOR_TOKEN[:-2] + "\u00e9=",
    "lone surrogate": VECTOR_TOKEN[:-2] + "\ud800=",
}


@pytest.mark.parametrize("token", INVALID_TOKENS.values(), ids=INVALID_TOKENS.keys())
def test_invalid_tokens_are_refused_with_the_backends_error(
    vector: VersionedFernet, token: str
) -> None:
    with pytest.raises(ConfigurationError) as caught:
        vector.decrypt(f"v1:{token}")
    assert caught.value.message == refused(1)
    assert caught.value.error_code == "configuration_error"


def test_rotation_keeps_older_versions_readable(keys: dict[int, str]) -> None:
    old = VersionedFernet({1: keys[1]}, active_version=1)
    rotated = VersionedFernet(keys, active_version=2)
    stored = old.encrypt("secret")
    assert stored.startswith("v1:") and rotated.decrypt(stored) == "secret"
    fresh = rotated.encrypt("hello")
    assert fresh.startswith("v2:") and rotated.decrypt(fresh) == "hello"
    assert rotated.decrypt(rotated.encrypt("")) == ""
    assert rotated.encrypt("hello") != fresh
    # Once key 1 is removed, what it wrote names a missing version.
    with pytest.raises(ConfigurationError) as caught:
        VersionedFernet({2: keys[2]}, active_version=2).decrypt(stored)
    assert caught.value.message == unknown(1, "[2]")


def test_decrypt_refusals(keys: dict[int, str]) -> None:
    backend = VersionedFernet(keys, active_version=2)
    stored = backend.encrypt("secret")
    token = ENCRYPTED_PATTERN.match(stored).group(2)  # type: ignore[union-attr]
    cases = {
        token: FORMAT,  # a bare token, though a held key made it
        f"v7:{token}": unknown(7, "[1, 2]"),
        f"v1:{token}": refused(1),  # relabelled onto another held key
        "v" + "9" * 5000 + f":{token}": unknown("999999999999... (5000 digits)", "[1, 2]"),
    }
    for text, message in cases.items():
        with pytest.raises(ConfigurationError) as caught:
            backend.decrypt(text)
        assert caught.value.message == message
    assert backend.decrypt(f"v02:{token}") == "secret"


def test_associated_data_is_refused(keys: dict[int, str]) -> None:
    backend = VersionedFernet(keys, active_version=1)
    for call in (
        lambda: backend.encrypt("x", aad=b""),
        lambda: backend.decrypt(backend.encrypt("x"), aad=b"ctx"),
        lambda: backend.decrypt("not versioned", aad=b"ctx"),
    ):
        with pytest.raises(ConfigurationError) as caught:
            call()
        assert caught.value.message == NO_AAD


def test_construction_refusals(keys: dict[int, str]) -> None:
    with pytest.raises(ConfigurationError, match="^At least one encryption key is required"):
        VersionedFernet({}, active_version=1)
    with pytest.raises(ConfigurationError) as caught:
        VersionedFernet({2: keys[2], 1: keys[1]}, active_version=3)
    assert caught.value.message == "active_version 3 not found in keys. Available versions: [1, 2]"
    with pytest.raises(ConfigurationError, match="^active_version 2 not found"):
        VersionedFernet({1: "malformed"}, active_version=2)
    with pytest.raises(ConfigurationError, match="^Invalid Fernet key for version 2: ") as caught:
        VersionedFernet({1: keys[1], 2: "malformed"}, active_version=1)
    assert caught.value.__cause__ is not None and "malformed" not in caught.value.message
    with pytest.raises(ConfigurationError, match="^Invalid Fernet key for version 3: "):
        VersionedFernet({3: "bad", 4: "worse"}, active_version=3)
    with pytest.raises(ConfigurationError) as caught:
        VersionedFernet({1: keys[1][:-1] + "\ud800"}, active_version=1)
    assert "\ud800" not in caught.value.message and caught.value.__cause__ is None
    # What a negative version encrypted could never be read back.
    with pytest.raises(ConfigurationError, match="version -1 is negative"):
        VersionedFernet({-1: keys[1]}, active_version=-1)


def test_description_and_constructors(keys: dict[int, str]) -> None:
    backend = VersionedFernet(keys, active_version=2)
    assert backend.algorithm_name == "fernet" and backend.supports_aad is False
    versions = backend.available_versions
    versions.append(9)
    assert backend.available_versions == [1, 2] and backend.active_version == 2
    single = VersionedFernet.from_single_key(keys[1], version=2)
    assert single.available_versions == [2] and single.encrypt("x").startswith("v2:")
    assert VersionedFernet.from_config(CryptoConfig()) is None
    with pytest.raises(ConfigurationError, match="^active_version 3 not found"):
        VersionedFernet.from_config(
            CryptoConfig(encryption_keys=keys, active_encryption_key_version=3)
        )
    generated = {VersionedFernet.generate_key() for _ in range(3)}
    assert len(generated) == 3 and all(len(key) == 44 for key in generated)
    VersionedFernet(dict(enumerate(generated, start=1)), active_version=1)
