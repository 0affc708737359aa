"""The crypto package's surface and the encryption backend factory."""

from __future__ import annotations

from typing import Any

import pytest

import kavex.providers.native.crypto as crypto
from kavex.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto import (
    AesGcmEncryption,
    VersionedFernet,
    create_encryption_backend,
)


def config(algorithm: Any, keys: dict[int, str] | None = None) -> CryptoConfig:
    built = CryptoConfig(encryption_keys=keys or {})
    built.encryption_algorithm = algorithm  # assigned after validation, as a caller may
    return built


def test_public_surface() -> None:
    assert crypto.__all__ == [
        "AesGcmEncryption",
        "ApiKeyHasher",
        "Argon2Hasher",
        "BcryptHasher",
        "EncryptionBackend",
        "VersionedFernet",
        "create_encryption_backend",
        "create_hasher",
    ]


@pytest.mark.parametrize("algorithm", [EncryptionAlgorithm.AES_256_GCM, "blowfish"])
def test_no_keys_means_no_backend(algorithm: Any) -> None:
    assert create_encryption_backend(config(algorithm)) is None


@pytest.mark.parametrize(
    ("algorithm", "key", "backend_type"),
    [
        (EncryptionAlgorithm.FERNET, VersionedFernet.generate_key(), VersionedFernet),
        ("fernet", VersionedFernet.generate_key(), VersionedFernet),
        (EncryptionAlgorithm.AES_256_GCM, AesGcmEncryption.generate_key(), AesGcmEncryption),
        ("aes-256-gcm", AesGcmEncryption.generate_key(), AesGcmEncryption),
    ],
    ids=["fernet member", "fernet", "aes-256-gcm member", "aes-256-gcm"],
)
def test_the_configured_backend_is_built(algorithm: Any, key: str, backend_type: type) -> None:
    backend = create_encryption_backend(config(algorithm, {1: key}))
    assert type(backend) is backend_type
    assert backend.algorithm_name == str(EncryptionAlgorithm(algorithm).value)
    assert backend.supports_aad is (backend_type is AesGcmEncryption)
    assert create_encryption_backend(config(algorithm, {1: key})) is not backend


@pytest.mark.parametrize("algorithm", ["AES-256-GCM", "blowfish"])
def test_unknown_algorithms_are_refused(algorithm: str) -> None:
    with pytest.raises(ConfigurationError) as caught:
        create_encryption_backend(config(algorithm, {1: VersionedFernet.generate_key()}))
    assert caught.value.message == f"Unsupported encryption algorithm: {algorithm}"


def test_backend_errors_pass_through() -> None:
    with pytest.raises(ConfigurationError, match="^Invalid AES-256-GCM key for version 1"):
        create_encryption_backend(
            config(EncryptionAlgorithm.AES_256_GCM, {1: "not base64 of 32 bytes!"})
        )
