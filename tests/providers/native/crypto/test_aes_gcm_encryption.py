"""AES-256-GCM under versioned keys: NIST GCM vectors, associated data, rotation, refusals."""

from __future__ import annotations

import base64

import pytest

from kavex.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto import AesGcmEncryption


def b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode()


def refused(version: int) -> str:
    return (
        f"Failed to decrypt data with AES-256-GCM key version {version}. "
        "This may indicate wrong key, wrong context (AAD mismatch), or corrupted data."
    )


# The GCM specification's test cases 13 and 14 (256-bit zero key, zero nonce) and 16 (with AAD).
ZERO_KEY = b64(bytes(32))
CASE_13 = bytes(12) + bytes.fromhex("530f8afbc74536b9a963b4f1c4cb738b")
CASE_14 = bytes(12) + bytes.fromhex(
    "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"
)
CASE_16_KEY = b64(bytes.fromhex("feffe9928665731c6d6a8f9467308308" * 2))
CASE_16_AAD = bytes.fromhex("feedfacedeadbeeffeedfacedeadbeefabaddad2")
CASE_16 = bytes.fromhex("cafebabefacedbaddecaf888") + bytes.fromhex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b"
)


@pytest.fixture
def keys() -> dict[int, str]:
    return {1: AesGcmEncryption.generate_key(), 2: AesGcmEncryption.generate_key()}


@pytest.fixture
def backend(keys: dict[int, str]) -> AesGcmEncryption:
    return AesGcmEncryption(keys, active_version=2)


def test_nist_vectors_decrypt() -> None:
    zero = AesGcmEncryption.from_single_key(ZERO_KEY)
    assert zero.decrypt(f"v1:{b64(CASE_13)}") == ""
    assert zero.decrypt(f"v1:{b64(CASE_14)}") == "\x00" * 16
    assert zero.decrypt(f"v1:{b64(CASE_14)}", aad=b"") == "\x00" * 16
    # Case 16 authenticates, but its plaintext is not UTF-8 text: refused, never a codec error.
    case_16 = AesGcmEncryption.from_single_key(CASE_16_KEY)
    with pytest.raises(ConfigurationError) as caught:
        case_16.decrypt(f"v1:{b64(CASE_16)}", aad=CASE_16_AAD)
    assert caught.value.message == refused(1) and caught.value.__cause__ is None
    with pytest.raises(ConfigurationError) as caught:
        case_16.decrypt(f"v1:{b64(CASE_16)}")
    assert caught.value.__cause__ is not None  # without its AAD it fails authentication


def test_round_trip_and_payload_layout(backend: AesGcmEncryption) -> None:
    empty = backend.encrypt("")
    assert empty.startswith("v2:") and len(empty) == 43 and empty.endswith("==")
    assert backend.decrypt(empty) == ""
    first, second = backend.encrypt("héllo"), backend.encrypt("héllo")
    assert first != second and backend.decrypt(first) == backend.decrypt(second) == "héllo"
    assert len(base64.urlsafe_b64decode(first[3:])) == len("héllo".encode()) + 28


def test_associated_data_binds_the_context(backend: AesGcmEncryption) -> None:
    bound = backend.encrypt("secret", aad=b"row-1:password")
    assert backend.decrypt(bound, aad=b"row-1:password") == "secret"
    for aad in (b"row-2:password", None, b""):
        with pytest.raises(ConfigurationError) as caught:
            backend.decrypt(bound, aad=aad)
        assert caught.value.message == refused(2)
    unbound = backend.encrypt("secret")
    assert backend.decrypt(unbound, aad=b"") == "secret"
    with pytest.raises(ConfigurationError, match="AAD mismatch"):
        backend.decrypt(unbound, aad=b"row-1")
    moved = backend.reencrypt(bound, aad=b"row-1:password")
    assert backend.decrypt(moved, aad=b"row-1:password") == "secret"


def test_rotation(keys: dict[int, str]) -> None:
    config = CryptoConfig(
        encryption_keys=keys,
        active_encryption_key_version=2,
        encryption_algorithm=EncryptionAlgorithm.AES_256_GCM,
    )
    rotated = AesGcmEncryption.from_config(config)
    assert rotated is not None
    old = AesGcmEncryption.from_single_key(keys[1]).encrypt("kept", aad=b"ctx")
    assert rotated.decrypt(old, aad=b"ctx") == "kept"
    assert rotated.needs_reencryption(old)
    assert rotated.encrypt("new").startswith("v2:")
    assert AesGcmEncryption.from_config(CryptoConfig()) is None


def test_decrypt_refusals(backend: AesGcmEncryption) -> None:
    payload = backend.encrypt("secret")[3:]
    raw = base64.urlsafe_b64decode(payload)
    flipped = bytes([raw[0]]) + bytes([raw[1] ^ 1]) + raw[2:]
    cases = {
        payload: "Invalid encrypted format. Expected 'v{version}:{ciphertext}'",
        f"v3:{payload}": "Unknown encryption key version: 3. Available versions: [1, 2]. "
        "The key for this version may have been removed.",
        f"v2:{b64(raw[:12])}": "Encrypted payload too short (12 bytes, need at least 13). "
        "Data may be corrupted.",
        "v2:====": "Encrypted payload too short (0 bytes, need at least 13). "
        "Data may be corrupted.",
        f"v2:{b64(raw[:20])}": refused(2),  # passes the length test, fails authentication
        f"v2:{b64(raw[:-1])}": refused(2),  # truncated tag
        f"v2:{b64(flipped)}": refused(2),
        f"v2:{payload.rstrip('=')}": refused(2),  # padding removed: does not decode
        f"v1:{payload}": refused(1),  # relabelled onto another held key
        f"v2:{payload[:-2]}\u00e9=": refused(2),
        f"v2:{payload[:-2]}\ud800=": refused(2),
    }
    for text, message in cases.items():
        with pytest.raises(ConfigurationError) as caught:
            backend.decrypt(text)
        assert caught.value.message == message
    assert backend.decrypt(f"v02:{payload}") == "secret"


def test_construction_refusals(keys: dict[int, str]) -> None:
    with pytest.raises(ConfigurationError, match="^At least one AES-256-GCM encryption key"):
        AesGcmEncryption({}, active_version=1)
    with pytest.raises(ConfigurationError) as caught:
        AesGcmEncryption({1: "malformed"}, active_version=2)
    assert caught.value.message == "active_version 2 not found in keys. Available versions: [1]"
    with pytest.raises(ConfigurationError, match="^Invalid AES-256-GCM key for version 2: "):
        AesGcmEncryption({1: keys[1], 2: "abc"}, active_version=1)
    with pytest.raises(ConfigurationError, match="^Invalid AES-256-GCM key for version 1: "):
        AesGcmEncryption({1: keys[1].rstrip("=")}, active_version=1)
    for foreign in ("\u00e9", "\ud800"):
        with pytest.raises(
            ConfigurationError, match="^Invalid AES-256-GCM key for version 1: "
        ) as caught:
            AesGcmEncryption({1: keys[1][:-2] + foreign + "="}, active_version=1)
        assert foreign not in caught.value.message and keys[1][:10] not in caught.value.message
    with pytest.raises(ConfigurationError) as caught:
        AesGcmEncryption({1: b64(bytes(16))}, active_version=1)
    assert caught.value.message.startswith(
        "AES-256-GCM key for version 1 must be exactly 32 bytes (got 16). Generate with: "
    )


def test_keys_and_constructors() -> None:
    key = AesGcmEncryption.generate_key()
    assert len(key) == 44 and key.endswith("=") and not key.endswith("==")
    assert len(base64.urlsafe_b64decode(key)) == 32 and AesGcmEncryption.generate_key() != key
    derived = AesGcmEncryption.derive_pbkdf2_key(b"password", b"salt", iterations=1000)
    assert derived == AesGcmEncryption.derive_pbkdf2_key(b"password", b"salt", iterations=1000)
    assert derived != AesGcmEncryption.derive_pbkdf2_key(b"password", b"pepper", iterations=1000)
    # PBKDF2-HMAC-SHA256 of the RFC 7914 inputs ("passwd", "salt", 1 round), first 32 bytes.
    assert base64.urlsafe_b64decode(
        AesGcmEncryption.derive_pbkdf2_key(b"passwd", b"salt", iterations=1)
    ) == bytes.fromhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc")
    single = AesGcmEncryption.from_single_key(key, version=5)
    assert single.active_version == 5 and single.available_versions == [5]
    assert single.encrypt("x").startswith("v5:")
    assert AesGcmEncryption.from_single_key(key).available_versions == [1]
    derived_backend = AesGcmEncryption.from_pbkdf2(b"password", b"salt", iterations=1000)
    assert derived_backend.decrypt(AesGcmEncryption.from_single_key(derived).encrypt("x")) == "x"
    assert single.algorithm_name == "aes-256-gcm" and single.supports_aad is True

    class Custom(AesGcmEncryption):
        pass

    assert type(Custom.from_pbkdf2(b"p", b"s", iterations=1)) is Custom
