"""The API key hashers against their own hashes and hashes made by the libraries directly."""

from __future__ import annotations

import base64
import hashlib
import logging
import sys
from typing import Any

import argon2
import bcrypt
import pytest
from argon2.low_level import Type, hash_secret

from kavex.core.crypto_config import ApiKeyHashAlgorithm, CryptoConfig
from kavex.providers.native.crypto import (
    ApiKeyHasher,
    Argon2Hasher,
    BcryptHasher,
    create_hasher,
)

LOGGER = "kavex.providers.native.crypto.api_key_hasher"
KEY = "kvx_live_7f3a9c2e1b8d4f6a"


@pytest.fixture(scope="module")
def fast_bcrypt() -> BcryptHasher:
    return BcryptHasher(rounds=4)


@pytest.fixture(scope="module")
def fast_argon2() -> Argon2Hasher:
    return Argon2Hasher(time_cost=1, memory_cost=8192, parallelism=1)


@pytest.fixture(params=["bcrypt", "argon2"])
def hasher(
    request: pytest.FixtureRequest, fast_bcrypt: BcryptHasher, fast_argon2: Argon2Hasher
) -> ApiKeyHasher:
    return fast_bcrypt if request.param == "bcrypt" else fast_argon2


def test_own_hashes_verify_with_fresh_salts(hasher: ApiKeyHasher) -> None:
    first, second = hasher.hash(KEY), hasher.hash(KEY)
    assert first != second
    assert hasher.verify(KEY, first) and hasher.verify(KEY, second)
    assert not hasher.verify(KEY + "x", first)
    assert not hasher.verify("", first)


def test_stored_forms(fast_bcrypt: BcryptHasher, fast_argon2: Argon2Hasher) -> None:
    hashed = fast_bcrypt.hash(KEY)
    assert len(hashed) == 60 and hashed.startswith("$2b$04$")
    assert fast_argon2.hash(KEY).startswith("$argon2id$v=19$m=8192,t=1,p=1$")


@pytest.mark.parametrize("marker", [b"$2b$", b"$2a$", b"$2y$"])
def test_bcrypt_strings_made_outside_verify(fast_bcrypt: BcryptHasher, marker: bytes) -> None:
    made = bcrypt.hashpw(KEY.encode(), bcrypt.gensalt(rounds=5))
    made = marker + made[4:]
    assert fast_bcrypt.verify(KEY, made.decode())
    assert not fast_bcrypt.verify("other", made.decode())


def test_argon2_strings_made_outside_verify(fast_argon2: Argon2Hasher) -> None:
    # Other costs, another salt length, and the low-level call rather than the hasher object.
    made = argon2.PasswordHasher(time_cost=2, memory_cost=9000, parallelism=2, salt_len=24).hash(
        KEY
    )
    low_level = hash_secret(
        KEY.encode(),
        b"sixteen-byte-slt",
        time_cost=1,
        memory_cost=8192,
        parallelism=1,
        hash_len=32,
        type=Type.ID,
    ).decode()
    for stored in (made, low_level):
        assert fast_argon2.verify(KEY, stored)
        assert not fast_argon2.verify("other", stored)


def test_a_cost_change_keeps_old_strings_verifying(fast_bcrypt: BcryptHasher) -> None:
    assert BcryptHasher(rounds=12).verify(KEY, fast_bcrypt.hash(KEY))
    assert Argon2Hasher().verify(KEY, Argon2Hasher(1, 8192, 1).hash(KEY))


def test_bcrypt_prehashes_past_72_bytes(fast_bcrypt: BcryptHasher) -> None:
    exact = "a" * 72
    assert fast_bcrypt._prepare_input(exact) == exact.encode()
    long_key = "a" * 73
    digest = base64.b64encode(hashlib.sha256(long_key.encode()).digest())
    assert fast_bcrypt._prepare_input(long_key) == digest and len(digest) == 44
    # Bytes are counted, not characters: 25 three-byte characters are 75 bytes.
    assert len(fast_bcrypt._prepare_input("\u20ac" * 25)) == 44
    first, second = "k" * 80 + "1", "k" * 80 + "2"
    assert fast_bcrypt.verify(first, fast_bcrypt.hash(first))
    assert not fast_bcrypt.verify(second, fast_bcrypt.hash(first))


@pytest.mark.parametrize(
    ("hasher_name", "stored", "expected_prefix"),
    [
        (
            "bcrypt",
            "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
            "bcrypt verification failed: ",
        ),
        ("bcrypt", "", "bcrypt verification failed: "),
        ("bcrypt", "$2b$04$\u00e9", "bcrypt verification failed: "),
        ("argon2", "$2b$04$" + "a" * 53, "Argon2 verification failed (invalid hash): "),
        ("argon2", "plain", "Argon2 verification failed (invalid hash): "),
        # Malformed or unusable stored strings are refused, not raised.
        (
            "argon2",
            "$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
            "Argon2 verification failed: ",
        ),
        ("argon2", "$argon2id$garbage", "Argon2 verification failed: "),
        ("argon2", "$argon2id$v=19$m=8192,t=1,p=1$\u00e9$x", "Argon2 verification failed: "),
    ],
)
def test_malformed_stored_strings_are_false_with_one_debug_line(
    request: pytest.FixtureRequest,
    caplog: pytest.LogCaptureFixture,
    hasher_name: str,
    stored: str,
    expected_prefix: str,
) -> None:
    hasher = request.getfixturevalue(f"fast_{hasher_name}")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert hasher.verify(KEY, stored) is False
    lines = [record.getMessage() for record in caplog.records if record.name == LOGGER]
    assert len(lines) == 1 and lines[0].startswith(expected_prefix)
    assert KEY not in caplog.text


def test_wrong_keys_log_nothing(hasher: ApiKeyHasher, caplog: pytest.LogCaptureFixture) -> None:
    stored = hasher.hash(KEY)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert not hasher.verify("wrong", stored)
    assert caplog.records == []


def test_keys_that_are_not_text_are_refused_without_quoting_them(
    hasher: ApiKeyHasher, caplog: pytest.LogCaptureFixture
) -> None:
    stored = hasher.hash(KEY)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert hasher.verify("key\ud800", stored) is False
    assert "ud800" not in caplog.text and "\ud800" not in caplog.text
    with pytest.raises(ValueError) as caught:
        hasher.hash("key\ud800")
    assert "ud800" not in str(caught.value)


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda: BcryptHasher(rounds=3), "bcrypt rounds must be 4-31, got 3"),
        (lambda: BcryptHasher(rounds=32), "bcrypt rounds must be 4-31, got 32"),
        (lambda: Argon2Hasher(time_cost=0, memory_cost=8191), "time_cost must be 1-100, got 0"),
        (lambda: Argon2Hasher(time_cost=101), "time_cost must be 1-100, got 101"),
        (lambda: Argon2Hasher(memory_cost=8191), "memory_cost must be >= 8192 KB, got 8191"),
        (lambda: Argon2Hasher(parallelism=0), "parallelism must be 1-32, got 0"),
        (lambda: Argon2Hasher(parallelism=33), "parallelism must be 1-32, got 33"),
    ],
)
def test_cost_bounds(build: Any, message: str) -> None:
    with pytest.raises(ValueError) as caught:
        build()
    assert str(caught.value) == message


def test_cost_bounds_accept_their_limits() -> None:
    for rounds in (4, 31):
        assert BcryptHasher(rounds=rounds)._rounds == rounds
    for costs in ((1, 8192, 1), (100, 10**7, 32)):
        hasher = Argon2Hasher(*costs)
        assert (hasher._time_cost, hasher._memory_cost, hasher._parallelism) == costs
        assert hasher._hasher is None  # nothing is built before first use


def test_create_hasher() -> None:
    default = create_hasher(CryptoConfig())
    assert isinstance(default, BcryptHasher) and default._rounds == 12
    assert default.algorithm_name == "bcrypt"
    chosen = create_hasher(CryptoConfig(api_key_hash_algorithm=ApiKeyHashAlgorithm.ARGON2))
    assert isinstance(chosen, Argon2Hasher) and chosen.algorithm_name == "argon2"
    assert (chosen._time_cost, chosen._memory_cost, chosen._parallelism) == (3, 65536, 4)
    by_text = CryptoConfig()
    by_text.api_key_hash_algorithm = "argon2"  # type: ignore[assignment]
    assert isinstance(create_hasher(by_text), Argon2Hasher)
    by_text.api_key_hash_algorithm = "md5"  # type: ignore[assignment]
    with pytest.raises(ValueError, match="^Unsupported hash algorithm: md5$"):
        create_hasher(by_text)
    out_of_bounds = CryptoConfig()
    out_of_bounds.bcrypt_rounds = 40
    with pytest.raises(ValueError, match="got 40"):
        create_hasher(out_of_bounds)


@pytest.mark.parametrize(
    ("module", "hasher", "call"),
    [
        ("bcrypt", BcryptHasher(rounds=4), "hash"),
        ("bcrypt", BcryptHasher(rounds=4), "verify"),
        ("argon2", Argon2Hasher(1, 8192, 1), "hash"),
        ("argon2", Argon2Hasher(1, 8192, 1), "verify"),
    ],
)
def test_a_missing_library_names_the_extra(
    monkeypatch: pytest.MonkeyPatch, module: str, hasher: ApiKeyHasher, call: str
) -> None:
    monkeypatch.setitem(sys.modules, module, None)
    args = (KEY,) if call == "hash" else (KEY, "$2b$04$" + "a" * 53)
    with pytest.raises(ImportError, match=r"Install with: pip install 'kavex\[postgresql\]'$"):
        getattr(hasher, call)(*args)
