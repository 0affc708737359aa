"""Fernet under versioned keys: the default backend for secrets at rest, without associated data."""

from __future__ import annotations

from cryptography.fernet import Fernet, InvalidToken

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN
from kavex.providers.native.crypto.keyed_backend import KeyedBackend, plaintext_text

__all__ = ["ENCRYPTED_PATTERN", "VersionedFernet"]

_KEY_HINT = "Generate a valid key with: Fernet.generate_key().decode()"
_NO_AAD = (
    "Fernet does not support Associated Authenticated Data (AAD). "
    "Use AES-256-GCM (encryption_algorithm='aes-256-gcm') for AAD binding."
)


def _refuse_aad(aad: bytes | None) -> None:
    if aad is not None:
        raise ConfigurationError(_NO_AAD)


class VersionedFernet(KeyedBackend[Fernet]):
    """Fernet tokens under the key version each value names; no expiry."""

    _EMPTY_KEYS = (
        "At least one encryption key is required. Generate with: "
        "from cryptography.fernet import Fernet; Fernet.generate_key().decode()"
    )

    def _build_cipher(self, version: int, key: str) -> Fernet:
        try:
            return Fernet(key.encode("utf-8"))
        except UnicodeError:
            # The codec's own text would quote a character of the key.
            raise ConfigurationError(
                f"Invalid Fernet key for version {version}: the key is not valid text. {_KEY_HINT}"
            ) from None
        except (TypeError, ValueError) as e:
            raise ConfigurationError(
                f"Invalid Fernet key for version {version}: {e}. {_KEY_HINT}"
            ) from e

    @property
    def algorithm_name(self) -> str:
        return "fernet"

    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        _refuse_aad(aad)
        token = self._ciphers[self._active_version].encrypt(plaintext.encode("utf-8"))
        return f"v{self._active_version}:{token.decode('utf-8')}"

    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        _refuse_aad(aad)
        version, token, fernet = self._split(versioned_ciphertext)
        refused = (
            f"Failed to decrypt data with key version {version}. "
            "This may indicate wrong key or corrupted data."
        )
        try:
            plaintext = fernet.decrypt(token.encode("utf-8"))
        except (InvalidToken, UnicodeError) as e:
            raise ConfigurationError(refused) from e
        return plaintext_text(plaintext, refused)

    @staticmethod
    def generate_key() -> str:
        return Fernet.generate_key().decode("utf-8")
