"""How the native store hashes API keys and encrypts stored secrets.

Settings only: the hashers and encryption backends that read them live with the native provider.
Encryption keys are versioned, so new ciphertext uses the active version while older ciphertext
still decrypts with the version written inside it.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from enum import Enum
from typing import Any, Self, TypeVar

from pydantic import BaseModel, ConfigDict, Field, field_validator

from kavex.core.exceptions import ConfigurationError

__all__ = [
    "ApiKeyHashAlgorithm",
    "CryptoConfig",
    "EncryptionAlgorithm",
    "EncryptionFailureMode",
    "PasswordHashAlgorithm",
]


_KEY_LIST_FORM = 'Write the keys as comma-separated VERSION:KEY pairs with versions from 1, for example "1:<key>,2:<key>".'


class ApiKeyHashAlgorithm(str, Enum):
    """How API keys are hashed for storage."""

    BCRYPT = "bcrypt"
    ARGON2 = "argon2"


class PasswordHashAlgorithm(str, Enum):
    """The algorithm recorded beside a stored password hash."""

    ARGON2ID = "argon2id"
    BCRYPT = "bcrypt"


class EncryptionAlgorithm(str, Enum):
    """The cipher for secrets at rest."""

    FERNET = "fernet"
    AES_256_GCM = "aes-256-gcm"


class EncryptionFailureMode(str, Enum):
    """What to do when encrypting or decrypting a stored secret fails."""

    FAIL_FAST = "fail_fast"
    LOG_AND_CONTINUE = "log_and_continue"
    LOG_AND_SKIP = "log_and_skip"


_E = TypeVar("_E", bound=Enum)


def _member(enum: type[_E], text: str) -> _E | None:
    try:
        return enum(text)
    except ValueError:
        return None


def _read_version(version: Any, position: int) -> int:
    """The version of entry ``position`` as a whole number.

    Never quotes the value: a pair written the wrong way round puts the key in its place, and
    the host's own conversion error would repeat it.
    """
    try:
        return int(version)
    except (TypeError, ValueError):
        raise ConfigurationError(
            f"Encryption key entry {position} has a version that is not a whole number; is the "
            f"pair written the wrong way round? {_KEY_LIST_FORM}"
        ) from None


def _parse_key_text(text: str) -> dict[int, str]:
    keys: dict[int, str] = {}
    for position, piece in enumerate(text.split(","), start=1):
        if not piece.strip():
            continue
        version, colon, key = piece.partition(":")
        # Never quote the piece: without its colon it may be the key itself.
        if not colon or not version.strip():
            raise ConfigurationError(
                f"Encryption key entry {position} has no version. {_KEY_LIST_FORM}"
            )
        keys[_read_version(version.strip(), position)] = key.strip()
    return keys


class CryptoConfig(BaseModel):
    """API key hashing and encryption-at-rest settings."""

    # A refused value's input would carry the encryption keys into the error text.
    model_config = ConfigDict(hide_input_in_errors=True)

    api_key_hash_algorithm: ApiKeyHashAlgorithm = Field(
        default=ApiKeyHashAlgorithm.BCRYPT,
        description="Algorithm for hashing API keys (bcrypt recommended)",
    )
    bcrypt_rounds: int = Field(
        default=12,
        ge=4,
        le=31,
        description="bcrypt work factor (4-31, higher = more secure but slower)",
    )
    argon2_time_cost: int = Field(
        default=3, ge=1, le=100, description="Argon2 time cost (iterations)"
    )
    argon2_memory_cost: int = Field(
        default=65536,
        ge=8192,
        # Argon2 takes no more (a 32-bit count): a larger value would fail the first hash.
        le=2**32 - 1,
        description="Argon2 memory cost in KB (minimum 8MB)",
    )
    argon2_parallelism: int = Field(
        default=4, ge=1, le=32, description="Argon2 parallelism (threads)"
    )
    encryption_keys: dict[int, str] = Field(
        default_factory=dict,
        repr=False,
        description="Versioned encryption keys: {version: key_string}. Format depends on encryption_algorithm.",
    )
    active_encryption_key_version: int = Field(
        default=1, ge=1, description="Key version to use for new encryptions"
    )
    encryption_algorithm: EncryptionAlgorithm = Field(
        default=EncryptionAlgorithm.FERNET,
        description=(
            "Algorithm for data encryption at rest. 'fernet' (AES-128-CBC + HMAC, legacy default) "
            "or 'aes-256-gcm' (FIPS 140-2 compliant, recommended). Key format differs: Fernet keys "
            "are Fernet.generate_key() output, AES-256-GCM keys are base64url-encoded 32-byte values."
        ),
    )
    encryption_failure_mode: EncryptionFailureMode = Field(
        default=EncryptionFailureMode.FAIL_FAST,
        description="How to handle encryption/decryption failures",
    )

    @field_validator("encryption_keys", mode="before")
    @classmethod
    def _parse_encryption_keys(cls, v: Any) -> dict[int, str]:
        if isinstance(v, Mapping):
            keys = {
                _read_version(version, position): str(key)
                for position, (version, key) in enumerate(v.items(), start=1)
            }
        elif isinstance(v, str):
            keys = _parse_key_text(v)
        else:
            return {}
        low = [version for version in keys if version < 1]
        if low:
            raise ValueError(f"Encryption key versions must be >= 1, got: {low}")
        empty = [version for version, key in keys.items() if not key.strip()]
        if empty:
            # An empty key would count as configured and fail only at the first encryption.
            raise ConfigurationError(
                f"Encryption key version {empty[0]} has an empty key. {_KEY_LIST_FORM}"
            )
        return keys

    @classmethod
    def from_env(cls, prefix: str = "KAVEX_CRYPTO_") -> Self:
        """Read the settings from ``prefix``-named variables; an unset or empty one takes its
        default.

        A value Kavex cannot use ends the start with a ``ConfigurationError`` naming the
        variable: a default in its place would store secrets under another cipher than the
        keys are meant for, or hash at another cost than the one asked for. The value itself
        is never quoted, as a key set in the wrong variable would be repeated.
        """

        def raw(suffix: str) -> str | None:
            text = os.environ.get(prefix + suffix, "").strip()
            return text or None

        def get_member(suffix: str, enum: type[_E], default: _E) -> _E:
            text = raw(suffix)
            if text is None:
                return default
            member = _member(enum, text.lower())
            if member is None:
                names = ", ".join(f"'{choice.value}'" for choice in enum)
                raise ConfigurationError(
                    f"{prefix}{suffix} names no value Kavex knows: use one of {names}."
                )
            return member

        def get_int(suffix: str, default: int) -> int:
            text = raw(suffix)
            if text is None:
                return default
            try:
                return int(text)
            except ValueError:
                raise ConfigurationError(f"{prefix}{suffix} is not a whole number.") from None

        return cls(
            api_key_hash_algorithm=get_member(
                "API_KEY_HASH_ALGORITHM", ApiKeyHashAlgorithm, ApiKeyHashAlgorithm.BCRYPT
            ),
            encryption_failure_mode=get_member(
                "FAILURE_MODE", EncryptionFailureMode, EncryptionFailureMode.FAIL_FAST
            ),
            encryption_algorithm=get_member(
                "ENCRYPTION_ALGORITHM", EncryptionAlgorithm, EncryptionAlgorithm.FERNET
            ),
            encryption_keys=os.environ.get(prefix + "ENCRYPTION_KEYS", ""),
            bcrypt_rounds=get_int("BCRYPT_ROUNDS", 12),
            argon2_time_cost=get_int("ARGON2_TIME_COST", 3),
            argon2_memory_cost=get_int("ARGON2_MEMORY_COST", 65536),
            argon2_parallelism=get_int("ARGON2_PARALLELISM", 4),
            active_encryption_key_version=get_int("ACTIVE_KEY_VERSION", 1),
        )

    @classmethod
    def for_zorvo_compatibility(cls) -> Self:
        """bcrypt at work factor 12, versioned Fernet and log-and-continue, as Zorvo uses."""
        return cls(
            api_key_hash_algorithm=ApiKeyHashAlgorithm.BCRYPT,
            bcrypt_rounds=12,
            encryption_failure_mode=EncryptionFailureMode.LOG_AND_CONTINUE,
        )

    @classmethod
    def for_high_security(cls) -> Self:
        """Argon2 at raised cost, AES-256-GCM and fail-fast."""
        return cls(
            api_key_hash_algorithm=ApiKeyHashAlgorithm.ARGON2,
            argon2_time_cost=4,
            argon2_memory_cost=131072,
            argon2_parallelism=4,
            encryption_algorithm=EncryptionAlgorithm.AES_256_GCM,
            encryption_failure_mode=EncryptionFailureMode.FAIL_FAST,
        )

    def has_encryption_keys(self) -> bool:
        """Whether any versioned encryption key is set."""
        return bool(self.encryption_keys)

    def get_active_encryption_key(self) -> str | None:
        """The key of ``active_encryption_key_version``; None when no key has that version."""
        return self.encryption_keys.get(self.active_encryption_key_version)
