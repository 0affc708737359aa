"""AES-256-GCM under versioned keys, with ciphertext bound to associated data when given.

Payload: URL-safe base64 (padded) of a fresh 12-byte nonce, the ciphertext and the 16-byte tag.
"""

from __future__ import annotations

import base64
import os
import secrets
from typing import Self

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto.keyed_backend import KeyedBackend, plaintext_text

__all__ = ["KEY_SIZE", "NONCE_SIZE", "AesGcmEncryption"]

NONCE_SIZE = 12
KEY_SIZE = 32

_GENERATE_HINT = "Generate with: base64.urlsafe_b64encode(secrets.token_bytes(32)).decode()"


def _key_text(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode("ascii")


class AesGcmEncryption(KeyedBackend[AESGCM]):
    """Authenticated encryption under the key version each value names."""

    _EMPTY_KEYS = f"At least one AES-256-GCM encryption key is required. {_GENERATE_HINT}"

    def _build_cipher(self, version: int, key: str) -> AESGCM:
        try:
            raw = base64.urlsafe_b64decode(key)
        except (TypeError, ValueError) as e:
            raise ConfigurationError(f"Invalid AES-256-GCM key for version {version}: {e}") from e
        if len(raw) != KEY_SIZE:
            raise ConfigurationError(
                f"AES-256-GCM key for version {version} must be exactly {KEY_SIZE} bytes "
                f"(got {len(raw)}). {_GENERATE_HINT}"
            )
        return AESGCM(raw)

    @property
    def algorithm_name(self) -> str:
        return "aes-256-gcm"

    @property
    def supports_aad(self) -> bool:
        return True

    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        nonce = os.urandom(NONCE_SIZE)
        sealed = self._ciphers[self._active_version].encrypt(nonce, plaintext.encode("utf-8"), aad)
        return f"v{self._active_version}:{_key_text(nonce + sealed)}"

    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        version, payload_text, cipher = self._split(versioned_ciphertext)
        refused = (
            f"Failed to decrypt data with AES-256-GCM key version {version}. "
            "This may indicate wrong key, wrong context (AAD mismatch), or corrupted data."
        )
        try:
            payload = base64.urlsafe_b64decode(payload_text)
        except ValueError as e:
            raise ConfigurationError(refused) from e
        if len(payload) <= NONCE_SIZE:
            raise ConfigurationError(
                f"Encrypted payload too short ({len(payload)} bytes, need at least "
                f"{NONCE_SIZE + 1}). Data may be corrupted."
            )
        try:
            plaintext = cipher.decrypt(payload[:NONCE_SIZE], payload[NONCE_SIZE:], aad)
        except InvalidTag as e:
            raise ConfigurationError(refused) from e
        return plaintext_text(plaintext, refused)

    @staticmethod
    def generate_key() -> str:
        return _key_text(secrets.token_bytes(KEY_SIZE))

    @staticmethod
    def derive_pbkdf2_key(password: bytes, salt: bytes, iterations: int = 100000) -> str:
        kdf = PBKDF2HMAC(
            algorithm=hashes.SHA256(), length=KEY_SIZE, salt=salt, iterations=iterations
        )
        return _key_text(kdf.derive(password))

    @classmethod
    def from_pbkdf2(
        cls, password: bytes, salt: bytes, iterations: int = 100000, version: int = 1
    ) -> Self:
        return cls.from_single_key(cls.derive_pbkdf2_key(password, salt, iterations), version)
