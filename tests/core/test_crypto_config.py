"""Hashing and encryption settings: bounds, the versioned key list, presets and the environment."""

import logging
import os
from typing import Any

import pydantic
import pytest

from kavex.core.crypto_config import (
    ApiKeyHashAlgorithm,
    CryptoConfig,
    EncryptionAlgorithm,
    EncryptionFailureMode,
)
from kavex.core.exceptions import ConfigurationError

DEFAULTS = {
    "api_key_hash_algorithm": ApiKeyHashAlgorithm.BCRYPT,
    "bcrypt_rounds": 12,
    "argon2_time_cost": 3,
    "argon2_memory_cost": 65536,
    "argon2_parallelism": 4,
    "encryption_keys": {},
    "active_encryption_key_version": 1,
    "encryption_algorithm": EncryptionAlgorithm.FERNET,
    "encryption_failure_mode": EncryptionFailureMode.FAIL_FAST,
}


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in list(os.environ):
        if name.startswith("KAVEX_"):
            monkeypatch.delenv(name)


def test_defaults() -> None:
    config = CryptoConfig()
    assert config.model_dump() == DEFAULTS
    assert not config.has_encryption_keys()
    assert config.get_active_encryption_key() is None


@pytest.mark.parametrize(
    ("field", "value", "accepted"),
    [
        ("bcrypt_rounds", 4, True),
        ("bcrypt_rounds", 31, True),
        ("bcrypt_rounds", 3, False),
        ("bcrypt_rounds", 32, False),
        ("argon2_time_cost", 100, True),
        ("argon2_time_cost", 101, False),
        ("argon2_time_cost", 0, False),
        ("argon2_memory_cost", 8192, True),
        ("argon2_memory_cost", 8191, False),
        ("argon2_memory_cost", 10**9, True),
        # Argon2's own limit: beyond it the first hash raises OverflowError.
        ("argon2_memory_cost", 2**32 - 1, True),
        ("argon2_memory_cost", 2**32, False),
        ("argon2_parallelism", 32, True),
        ("argon2_parallelism", 33, False),
        ("active_encryption_key_version", 0, False),
        ("api_key_hash_algorithm", "argon2", True),
        ("api_key_hash_algorithm", "ARGON2", False),
        ("encryption_algorithm", "aes-256-gcm", True),
        ("encryption_failure_mode", "skip", False),
    ],
)
def test_field_bounds(field: str, value: Any, accepted: bool) -> None:
    if accepted:
        assert getattr(CryptoConfig(**{field: value}), field) == value
    else:
        with pytest.raises(pydantic.ValidationError):
            CryptoConfig(**{field: value})


@pytest.mark.parametrize(
    ("given", "keys"),
    [
        (None, {}),
        ("", {}),
        ("  \t ", {}),
        ([(1, "a")], {}),
        ("1:a,2:b", {1: "a", 2: "b"}),
        (" 2 : b , 1 : a ,", {2: "b", 1: "a"}),
        ("1:a,,2:b", {1: "a", 2: "b"}),
        ("1:abc:def:", {1: "abc:def:"}),
        ("1:old,1:new", {1: "new"}),
        ({"1": "a", 2: 3}, {1: "a", 2: "3"}),
    ],
)
def test_encryption_key_list(given: Any, keys: dict[int, str]) -> None:
    config = CryptoConfig(encryption_keys=given)
    assert config.encryption_keys == keys
    assert list(config.encryption_keys) == list(keys)


@pytest.mark.parametrize(
    ("given", "error", "text"),
    [
        (
            "0:a,-1:b",
            pydantic.ValidationError,
            "Encryption key versions must be >= 1, got: [0, -1]",
        ),
        ({0: "a"}, pydantic.ValidationError, "Encryption key versions must be >= 1, got: [0]"),
        ("secret:1", ConfigurationError, "Encryption key entry 1 has a version that is not"),
        ("1:a,secret:2", ConfigurationError, "Encryption key entry 2 has a version that is not"),
        ({"secret": "1"}, ConfigurationError, "Encryption key entry 1 has a version that is not"),
        ("bare-secret", ConfigurationError, "Encryption key entry 1 has no version"),
        ("1:a,bare-secret", ConfigurationError, "Encryption key entry 2 has no version"),
        (":bare-secret", ConfigurationError, "Encryption key entry 1 has no version"),
        ("1:a,2: ", ConfigurationError, "Encryption key version 2 has an empty key"),
        ({3: ""}, ConfigurationError, "Encryption key version 3 has an empty key"),
    ],
)
def test_unreadable_key_lists_are_refused(given: Any, error: type[Exception], text: str) -> None:
    with pytest.raises(error) as refused:
        CryptoConfig(encryption_keys=given)
    message = str(refused.value)
    assert text in message
    assert "secret" not in message
    if error is ConfigurationError:
        assert '"1:<key>,2:<key>"' in message


def test_keys_stay_out_of_text() -> None:
    config = CryptoConfig(encryption_keys="1:hidden-key")
    assert "hidden-key" not in repr(config)
    with pytest.raises(pydantic.ValidationError) as refused:
        CryptoConfig(encryption_keys="1:hidden-key", bcrypt_rounds=99)
    assert "hidden-key" not in str(refused.value)


def test_active_key() -> None:
    config = CryptoConfig(encryption_keys="1:a,2:b", active_encryption_key_version=2)
    assert config.get_active_encryption_key() == "b"
    config = CryptoConfig(encryption_keys="1:a,2:b", active_encryption_key_version=3)
    assert config.has_encryption_keys()
    assert config.get_active_encryption_key() is None


@pytest.mark.parametrize(
    ("preset", "changes"),
    [
        (
            "for_zorvo_compatibility",
            {"encryption_failure_mode": EncryptionFailureMode.LOG_AND_CONTINUE},
        ),
        (
            "for_high_security",
            {
                "api_key_hash_algorithm": ApiKeyHashAlgorithm.ARGON2,
                "argon2_time_cost": 4,
                "argon2_memory_cost": 131072,
                "encryption_algorithm": EncryptionAlgorithm.AES_256_GCM,
            },
        ),
    ],
)
def test_presets(preset: str, changes: dict[str, Any]) -> None:
    subclass: type[CryptoConfig] = type("Custom", (CryptoConfig,), {})
    config = getattr(subclass, preset)()
    assert type(config) is subclass
    assert config.model_dump() == {**DEFAULTS, **changes}


def test_unknown_keyword_is_ignored() -> None:
    config = CryptoConfig(bcrypt_round=5)
    assert config.bcrypt_rounds == 12


@pytest.mark.parametrize(
    ("env", "outcome"),
    [
        ({}, {}),
        (
            {"KAVEX_CRYPTO_API_KEY_HASH_ALGORITHM": "ARGON2"},
            {"api_key_hash_algorithm": ApiKeyHashAlgorithm.ARGON2},
        ),
        (
            {"KAVEX_CRYPTO_FAILURE_MODE": "Log_And_Skip"},
            {"encryption_failure_mode": EncryptionFailureMode.LOG_AND_SKIP},
        ),
        ({"KAVEX_CRYPTO_ENCRYPTION_ALGORITHM": " "}, {}),
        (
            {"KAVEX_CRYPTO_ENCRYPTION_ALGORITHM": "AES-256-GCM"},
            {"encryption_algorithm": EncryptionAlgorithm.AES_256_GCM},
        ),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": " 1:a, 2:b "}, {"encryption_keys": {1: "a", 2: "b"}}),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": ""}, {}),
        (
            {
                "KAVEX_CRYPTO_BCRYPT_ROUNDS": " 10 ",
                "KAVEX_CRYPTO_ARGON2_TIME_COST": "5",
                "KAVEX_CRYPTO_ARGON2_MEMORY_COST": "16384",
                "KAVEX_CRYPTO_ARGON2_PARALLELISM": "8",
                "KAVEX_CRYPTO_ACTIVE_KEY_VERSION": "2",
            },
            {
                "bcrypt_rounds": 10,
                "argon2_time_cost": 5,
                "argon2_memory_cost": 16384,
                "argon2_parallelism": 8,
                "active_encryption_key_version": 2,
            },
        ),
        ({"KAVEX_CRYPTO_BCRYPT_ROUNDS": ""}, {}),
        ({"KAVEX_CRYPTO_BCRYPT_ROUNDS": "40"}, pydantic.ValidationError),
        ({"KAVEX_CRYPTO_ACTIVE_KEY_VERSION": "0"}, pydantic.ValidationError),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": "0:a"}, pydantic.ValidationError),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": "secret-key:1"}, ConfigurationError),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": "bare-key"}, ConfigurationError),
        ({"KAVEX_CRYPTO_ENCRYPTION_KEYS": "1:"}, ConfigurationError),
    ],
)
def test_from_env(
    monkeypatch: pytest.MonkeyPatch,
    env: dict[str, str],
    outcome: dict[str, Any] | type[Exception],
) -> None:
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if isinstance(outcome, dict):
        assert CryptoConfig.from_env().model_dump() == {**DEFAULTS, **outcome}
    else:
        with pytest.raises(outcome):
            CryptoConfig.from_env()


@pytest.mark.parametrize(
    ("name", "value", "refusal"),
    [
        (
            "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM",
            "rot13",
            "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM names no value Kavex knows: "
            "use one of 'fernet', 'aes-256-gcm'.",
        ),
        (
            "KAVEX_CRYPTO_FAILURE_MODE",
            "ignore",
            "KAVEX_CRYPTO_FAILURE_MODE names no value Kavex knows: "
            "use one of 'fail_fast', 'log_and_continue', 'log_and_skip'.",
        ),
        (
            "KAVEX_CRYPTO_API_KEY_HASH_ALGORITHM",
            "md5",
            "KAVEX_CRYPTO_API_KEY_HASH_ALGORITHM names no value Kavex knows: "
            "use one of 'bcrypt', 'argon2'.",
        ),
        # A key set in the wrong variable: refused without repeating it.
        (
            "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM",
            "Zm9vYmFyLWtleS12YWx1ZQ",
            "KAVEX_CRYPTO_ENCRYPTION_ALGORITHM names no value Kavex knows: "
            "use one of 'fernet', 'aes-256-gcm'.",
        ),
        ("KAVEX_CRYPTO_BCRYPT_ROUNDS", "many", "KAVEX_CRYPTO_BCRYPT_ROUNDS is not a whole number."),
        (
            "KAVEX_CRYPTO_ARGON2_TIME_COST",
            "3.5",
            "KAVEX_CRYPTO_ARGON2_TIME_COST is not a whole number.",
        ),
        (
            "KAVEX_CRYPTO_ACTIVE_KEY_VERSION",
            "v2",
            "KAVEX_CRYPTO_ACTIVE_KEY_VERSION is not a whole number.",
        ),
    ],
)
def test_a_value_kavex_cannot_use_is_refused_naming_its_variable(
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
    name: str,
    value: str,
    refusal: str,
) -> None:
    """No default stands in for it: secrets stored with Fernet beside keys meant for
    AES-256-GCM, or hashed at another cost, would be the start's quiet outcome."""
    monkeypatch.setenv(name, value)
    with caplog.at_level(logging.DEBUG), pytest.raises(ConfigurationError) as refused:
        CryptoConfig.from_env()
    assert str(refused.value) == refusal
    assert value not in caplog.text


def test_from_env_with_other_prefix(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KAVEX_CRYPTO_BCRYPT_ROUNDS", "5")
    monkeypatch.setenv("APP_BCRYPT_ROUNDS", "6")
    subclass: type[CryptoConfig] = type("Custom", (CryptoConfig,), {})
    config = subclass.from_env("APP_")
    assert (type(config), config.bcrypt_rounds) == (subclass, 6)
