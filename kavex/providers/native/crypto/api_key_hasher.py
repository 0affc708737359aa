"""Salted one-way hashes of API keys and partner consumer secrets: bcrypt or Argon2id.

Hashing and verification are slow on purpose and run on the calling thread; coroutines await
them in the default executor. Every stored string carries its algorithm, costs and salt, so
verification needs only the stored string and the presented key.
"""

from __future__ import annotations

import base64
import hashlib
import logging
from abc import ABC, abstractmethod
from types import ModuleType
from typing import TYPE_CHECKING, Any

from kavex.core.crypto_config import ApiKeyHashAlgorithm

if TYPE_CHECKING:
    from kavex.core.crypto_config import CryptoConfig

__all__ = ["ApiKeyHasher", "Argon2Hasher", "BcryptHasher", "create_hasher"]

logger = logging.getLogger(__name__)


def _key_bytes(key: str) -> bytes:
    try:
        return key.encode("utf-8")
    except UnicodeError:
        # The codec's own text would quote a character of the key.
        raise ValueError("the key is not valid UTF-8 text") from None


def _bcrypt() -> ModuleType:
    try:
        import bcrypt
    except ImportError as e:
        raise ImportError(
            "bcrypt is required for BcryptHasher. Install with: pip install 'kavex[postgresql]'"
        ) from e
    return bcrypt


def _argon2() -> ModuleType:
    try:
        import argon2
    except ImportError as e:
        raise ImportError(
            "argon2-cffi is required for Argon2Hasher. Install with: pip install 'kavex[postgresql]'"
        ) from e
    return argon2


class ApiKeyHasher(ABC):
    """Hashes keys for storage and checks a presented key against a stored hash."""

    @abstractmethod
    def hash(self, key: str) -> str:
        """The salted hash string to store for ``key``."""

    @abstractmethod
    def verify(self, key: str, hashed: str) -> bool:
        """Whether ``key`` matches the stored ``hashed``, compared in constant time."""

    @property
    @abstractmethod
    def algorithm_name(self) -> str:
        """Short name of the algorithm, for log lines."""


class BcryptHasher(ApiKeyHasher):
    """bcrypt; keys longer than bcrypt's 72-byte input are prehashed with SHA-256."""

    BCRYPT_MAX_LENGTH = 72

    def __init__(self, rounds: int = 12) -> None:
        if not 4 <= rounds <= 31:
            raise ValueError(f"bcrypt rounds must be 4-31, got {rounds}")
        self._rounds = rounds

    def _prepare_input(self, key: str) -> bytes:
        raw = _key_bytes(key)
        if len(raw) > self.BCRYPT_MAX_LENGTH:
            return base64.b64encode(hashlib.sha256(raw).digest())
        return raw

    def hash(self, key: str) -> str:
        bcrypt = _bcrypt()
        hashed: bytes = bcrypt.hashpw(self._prepare_input(key), bcrypt.gensalt(rounds=self._rounds))
        return hashed.decode("utf-8")

    def verify(self, key: str, hashed: str) -> bool:
        bcrypt = _bcrypt()
        try:
            return bool(bcrypt.checkpw(self._prepare_input(key), hashed.encode("utf-8")))
        except (TypeError, ValueError) as e:
            logger.debug("bcrypt verification failed: %s", e)
            return False

    @property
    def algorithm_name(self) -> str:
        return "bcrypt"


class Argon2Hasher(ApiKeyHasher):
    """Argon2id in the standard encoded form; the stored string's own parameters verify it."""

    def __init__(self, time_cost: int = 3, memory_cost: int = 65536, parallelism: int = 4) -> None:
        if not 1 <= time_cost <= 100:
            raise ValueError(f"time_cost must be 1-100, got {time_cost}")
        if memory_cost < 8192:
            raise ValueError(f"memory_cost must be >= 8192 KB, got {memory_cost}")
        if not 1 <= parallelism <= 32:
            raise ValueError(f"parallelism must be 1-32, got {parallelism}")
        self._time_cost = time_cost
        self._memory_cost = memory_cost
        self._parallelism = parallelism
        self._hasher: Any = None

    def _get_hasher(self) -> Any:
        if self._hasher is None:
            self._hasher = _argon2().PasswordHasher(
                time_cost=self._time_cost,
                memory_cost=self._memory_cost,
                parallelism=self._parallelism,
            )
        return self._hasher

    def hash(self, key: str) -> str:
        # The UTF-8 bytes are what the library would hash for the text; encoding here keeps a
        # key that is not text out of the codec's error message.
        hashed: str = self._get_hasher().hash(_key_bytes(key))
        return hashed

    def verify(self, key: str, hashed: str) -> bool:
        errors = _argon2().exceptions
        try:
            self._get_hasher().verify(hashed, _key_bytes(key))
        except errors.VerifyMismatchError:
            return False
        except errors.InvalidHashError as e:
            logger.debug("Argon2 verification failed (invalid hash): %s", e)
            return False
        except (errors.VerificationError, ValueError) as e:
            # A stored string the library cannot use (bad parameters, not ASCII) or a key that is
            # not text: refused like any other malformed input, never raised to the caller.
            logger.debug("Argon2 verification failed: %s", e)
            return False
        return True

    @property
    def algorithm_name(self) -> str:
        return "argon2"


def create_hasher(config: CryptoConfig) -> ApiKeyHasher:
    """The hasher the settings select, at their costs."""
    algorithm = config.api_key_hash_algorithm
    if algorithm == ApiKeyHashAlgorithm.BCRYPT:
        return BcryptHasher(rounds=config.bcrypt_rounds)
    if algorithm == ApiKeyHashAlgorithm.ARGON2:
        return Argon2Hasher(
            time_cost=config.argon2_time_cost,
            memory_cost=config.argon2_memory_cost,
            parallelism=config.argon2_parallelism,
        )
    raise ValueError(f"Unsupported hash algorithm: {algorithm}")
