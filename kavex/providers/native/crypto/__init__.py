"""The native store's cryptography: API key hashing and versioned encryption of stored secrets."""

from __future__ import annotations

from kavex.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto.aes_gcm_encryption import AesGcmEncryption
from kavex.providers.native.crypto.api_key_hasher import (
    ApiKeyHasher,
    Argon2Hasher,
    BcryptHasher,
    create_hasher,
)
from kavex.providers.native.crypto.encryption_backend import EncryptionBackend
from kavex.providers.native.crypto.versioned_encryption import VersionedFernet

__all__ = [
    "AesGcmEncryption",
    "ApiKeyHasher",
    "Argon2Hasher",
    "BcryptHasher",
    "EncryptionBackend",
    "VersionedFernet",
    "create_encryption_backend",
    "create_hasher",
]


def create_encryption_backend(config: CryptoConfig) -> EncryptionBackend | None:
    """The configured backend, newly built; None when no encryption key is configured."""
    if not config.has_encryption_keys():
        return None
    algorithm = config.encryption_algorithm
    if algorithm == EncryptionAlgorithm.AES_256_GCM:
        return AesGcmEncryption.from_config(config)
    if algorithm == EncryptionAlgorithm.FERNET:
        return VersionedFernet.from_config(config)
    raise ConfigurationError(f"Unsupported encryption algorithm: {algorithm}")
