"""What the backends that hold one cipher per key version share: the key map, its checks, the
constructors from settings and the split of a stored value into version, payload and cipher."""

from __future__ import annotations

from abc import abstractmethod
from typing import TYPE_CHECKING, ClassVar, Generic, Self, TypeVar

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto.encryption_backend import EncryptionBackend, parse_versioned

if TYPE_CHECKING:
    from kavex.core.crypto_config import CryptoConfig

__all__ = ["KeyedBackend", "plaintext_text"]

FORMAT_MESSAGE = "Invalid encrypted format. Expected 'v{version}:{ciphertext}'"

_Cipher = TypeVar("_Cipher")


def plaintext_text(plaintext: bytes, refused: str) -> str:
    """Decrypted bytes as text; bytes that are not UTF-8 are refused like a bad ciphertext."""
    try:
        return plaintext.decode("utf-8")
    except UnicodeError:
        # The codec's text would quote plaintext bytes.
        raise ConfigurationError(refused) from None


class KeyedBackend(EncryptionBackend, Generic[_Cipher]):
    """A backend built from a map of key version to key text, with one active version."""

    _EMPTY_KEYS: ClassVar[str]

    def __init__(self, keys: dict[int, str], active_version: int) -> None:
        if not keys:
            raise ConfigurationError(self._EMPTY_KEYS)
        if active_version not in keys:
            raise ConfigurationError(
                f"active_version {active_version} not found in keys. "
                f"Available versions: {sorted(keys)}"
            )
        negative = sorted(version for version in keys if version < 0)
        if negative:
            # "v-1:..." is not versioned ciphertext: what such a key encrypted could never be read.
            raise ConfigurationError(
                f"Encryption key version {negative[0]} is negative. "
                "Configure key versions from 1 up."
            )
        self._ciphers: dict[int, _Cipher] = {}
        self._active_version = active_version
        for version, key in keys.items():
            self._ciphers[version] = self._build_cipher(version, key)

    @abstractmethod
    def _build_cipher(self, version: int, key: str) -> _Cipher:
        """The cipher of one key; a key the algorithm cannot use raises ``ConfigurationError``."""

    @property
    def active_version(self) -> int:
        return self._active_version

    @property
    def available_versions(self) -> list[int]:
        return sorted(self._ciphers)

    def _split(self, versioned_ciphertext: str) -> tuple[int, str, _Cipher]:
        """Version, payload and cipher of a stored value; refuses other forms and unknown keys."""
        parsed = parse_versioned(versioned_ciphertext)
        if parsed is None:
            raise ConfigurationError(FORMAT_MESSAGE)
        version, digits, payload = parsed
        if version is None or version not in self._ciphers:
            named = version if version is not None else f"{digits[:12]}... ({len(digits)} digits)"
            raise ConfigurationError(
                f"Unknown encryption key version: {named}. "
                f"Available versions: {self.available_versions}. "
                "The key for this version may have been removed."
            )
        return version, payload, self._ciphers[version]

    @classmethod
    def from_config(cls, config: CryptoConfig) -> Self | None:
        """The backend of the configured keys, or None when no key is configured."""
        if not config.has_encryption_keys():
            return None
        return cls(keys=config.encryption_keys, active_version=config.active_encryption_key_version)

    @classmethod
    def from_single_key(cls, key: str, version: int = 1) -> Self:
        """A backend holding one key, which is also the active one."""
        return cls(keys={version: key}, active_version=version)
