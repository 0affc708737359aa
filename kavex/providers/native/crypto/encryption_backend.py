"""The contract of the encryption backends and the one text form they all write.

A stored secret reads "v{version}:{ciphertext}": the version names the key that encrypted it,
so values written under older keys stay readable while those keys stay configured.
"""

from __future__ import annotations

import re
from abc import ABC, abstractmethod

__all__ = ["ENCRYPTED_PATTERN", "EncryptionBackend", "parse_versioned"]

ENCRYPTED_PATTERN = re.compile(r"^v(\d+):(.+)$")

# No configured version is this long; a longer digit run names no key and is never read as a
# number (the interpreter may refuse it, or take quadratic time). 640 digits always convert.
_MAX_VERSION_DIGITS = 640


def parse_versioned(value: object) -> tuple[int | None, str, str] | None:
    """Version (None when too long to read), its digits and the payload; None if not the form."""
    if not isinstance(value, str):
        return None
    match = ENCRYPTED_PATTERN.match(value)
    if match is None:
        return None
    digits, payload = match.group(1), match.group(2)
    version = int(digits) if len(digits) <= _MAX_VERSION_DIGITS else None
    return version, digits, payload


class EncryptionBackend(ABC):
    """Encrypts secrets at rest under versioned keys."""

    @abstractmethod
    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        """Versioned ciphertext of ``plaintext`` under the active key version."""

    @abstractmethod
    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        """The plaintext; refusals raise ``ConfigurationError``."""

    @property
    @abstractmethod
    def active_version(self) -> int:
        """The key version new encryptions use."""

    @property
    @abstractmethod
    def available_versions(self) -> list[int]:
        """The key versions this backend holds keys for."""

    @property
    @abstractmethod
    def algorithm_name(self) -> str:
        """The algorithm's name, a value of ``EncryptionAlgorithm``."""

    @property
    def supports_aad(self) -> bool:
        """Whether ciphertext can be bound to associated data."""
        return False

    def needs_reencryption(self, versioned_ciphertext: str) -> bool:
        """True for any value not under the active version, plain text included."""
        parsed = parse_versioned(versioned_ciphertext)
        return parsed is None or parsed[0] != self.active_version

    def reencrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        """The value decrypted and encrypted again under the active version, same ``aad``."""
        return self.encrypt(self.decrypt(versioned_ciphertext, aad=aad), aad=aad)

    @staticmethod
    def is_encrypted(value: str | None) -> bool:
        """Whether ``value`` has the versioned form; it may still fail to decrypt."""
        return parse_versioned(value) is not None
