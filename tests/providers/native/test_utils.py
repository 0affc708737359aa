"""Native utilities: password policy and hashing, the session token codec, search escaping."""

from __future__ import annotations

import base64
import json
from collections.abc import Iterator
from datetime import datetime, timedelta, timezone

import bcrypt
import jwt
import psycopg2
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kavex.core.crypto_config import PasswordHashAlgorithm
from kavex.core.exceptions import ConfigurationError
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY
from kavex.providers.native import utils
from kavex.providers.native.utils import (
    PasswordValidationError,
    create_access_token,
    decode_access_token,
    detect_password_hash_algorithm,
    get_password_hash,
    sanitize_search_query,
    utcnow_naive,
    validate_password,
    verify_password,
)
from tests.conftest import TestDatabase

KEY = "s" * 64
PROPERTY = settings(
    max_examples=60, derandomize=True, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)

# Password policy

REFUSED = [
    ("", "Password is required"),
    (None, "Password is required"),
    ("abcdefg", "Password must be at least 8 characters long"),
    ("Ab1" + "x" * 126, "Password must not exceed 128 characters"),
    ("abcdefgh", "Password must contain at least one uppercase letter"),
    ("ABCDEFGH", "Password must contain at least one lowercase letter"),
    ("Abcdefgh", "Password must contain at least one digit"),
    ("Ébcdefg1", "Password must contain at least one uppercase letter"),
    ("Abcdefg1\ud800", "Password must be valid Unicode text"),
]
ACCEPTED = ["Abcdefg1", "Ab1" + "x" * 125, "Abéééééé1", "Abcdefg\u0661"]


@pytest.mark.parametrize(("password", "message"), REFUSED)
def test_refused_passwords(password: str, message: str) -> None:
    with pytest.raises(PasswordValidationError) as caught:
        validate_password(password)
    assert str(caught.value) == message
    assert isinstance(caught.value, ValueError)


@pytest.mark.parametrize("password", ACCEPTED)
def test_accepted_passwords(password: str) -> None:
    validate_password(password)


@pytest.mark.parametrize(
    ("suffix", "accepted"),
    [("", False), ("-", False), ("_", False), ("\\", False), (" ", False)]
    + [(c, True) for c in '!@#$%^&*(),.?":{}|<>'],
)
def test_the_special_character_rule(
    monkeypatch: pytest.MonkeyPatch, suffix: str, accepted: bool
) -> None:
    monkeypatch.setattr(utils, "PASSWORD_REQUIRES_SPECIAL", True)
    if accepted:
        validate_password("Abcdefg1" + suffix)
    else:
        with pytest.raises(PasswordValidationError, match="special character"):
            validate_password("Abcdefg1" + suffix)


# Password hashing


def test_new_hashes_are_salted_argon2id() -> None:
    first, second = get_password_hash("Abcdefg1"), get_password_hash("Abcdefg1")
    assert first != second
    assert first.startswith("$argon2id$") and second.startswith("$argon2id$")
    assert verify_password("Abcdefg1", first) and verify_password("Abcdefg1", second)
    assert not verify_password("Abcdefg2", first)
    assert detect_password_hash_algorithm(first) is PasswordHashAlgorithm.ARGON2ID


@pytest.mark.parametrize("prefix", ["$2b$", "$2a$"])
def test_bcrypt_hashes_still_verify(prefix: str) -> None:
    stored = prefix + bcrypt.hashpw(b"Abcdefg1", bcrypt.gensalt(rounds=4)).decode()[4:]
    assert verify_password("Abcdefg1", stored)
    assert not verify_password("Abcdefg2", stored)
    assert detect_password_hash_algorithm(stored) is PasswordHashAlgorithm.BCRYPT


@pytest.mark.parametrize("presented", ["Abcdefg1\ud800", "Abcdefg1\x00"])
def test_a_password_no_hash_can_match_is_wrong_not_an_error(presented: str) -> None:
    for stored in (
        get_password_hash("Abcdefg1"),
        bcrypt.hashpw(b"Abcdefg1", bcrypt.gensalt(rounds=4)).decode(),
    ):
        assert verify_password(presented, stored) is False


def test_a_long_password_checks_against_the_bytes_bcrypt_hashed() -> None:
    password = "Ab1" + "é" * 60  # 123 bytes: bcrypt took only the first 72
    stored = bcrypt.hashpw(password.encode()[:72], bcrypt.gensalt(rounds=4)).decode()
    assert verify_password(password, stored)
    assert not verify_password("Ab2" + "é" * 60, stored)


@pytest.mark.parametrize(
    ("stored", "message"),
    [
        ("$argon2i$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "Unsupported Argon2 variant: argon2i."),
        ("$argon2d$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "Unsupported Argon2 variant: argon2d."),
        ("$2y$04$" + "a" * 53, "Unrecognized password hash format"),
        ("$ARGON2ID$v=19$", "Unrecognized password hash format"),
        ("plain text", "Unrecognized password hash format"),
        ("", "Unrecognized password hash format"),
    ],
)
def test_detection_refuses_other_forms(stored: str, message: str) -> None:
    with pytest.raises(ValueError, match=message.replace("$", r"\$")):
        detect_password_hash_algorithm(stored)


# Session access token


def test_a_token_round_trips() -> None:
    claims = {"sub": "user-1", "jti": "s-1", "org_id": "default", "type": "access", "exp": 1}
    token = create_access_token(claims, KEY)
    decoded = decode_access_token(token, KEY)
    expected_exp = datetime.now(timezone.utc) + timedelta(minutes=15)
    assert isinstance(decoded["exp"], int)
    assert abs(decoded.pop("exp") - expected_exp.timestamp()) < 60
    assert decoded == {k: v for k, v in claims.items() if k != "exp"}
    assert claims["exp"] == 1  # the caller's mapping is left alone


def test_a_zero_lifetime_means_the_default() -> None:
    decoded = decode_access_token(create_access_token({"sub": "u"}, KEY, timedelta(0)), KEY)
    assert decoded["exp"] > (datetime.now(timezone.utc) + timedelta(minutes=14)).timestamp()


def _tamper(token: str) -> str:
    header, payload, signature = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
    claims["sub"] = "admin"
    forged = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return f"{header}.{forged}.{signature}"


@pytest.mark.parametrize(
    ("token", "key", "algorithms", "error"),
    [
        (
            lambda: _tamper(create_access_token({"sub": "u"}, KEY)),
            KEY,
            None,
            jwt.InvalidSignatureError,
        ),
        (lambda: create_access_token({"sub": "u"}, KEY), "t" * 64, None, jwt.InvalidSignatureError),
        (
            lambda: create_access_token({"sub": "u"}, KEY, timedelta(minutes=-1)),
            KEY,
            None,
            jwt.ExpiredSignatureError,
        ),
        (lambda: create_access_token({"jti": "x"}, KEY), KEY, None, jwt.MissingRequiredClaimError),
        (lambda: jwt.encode({"sub": "u"}, KEY), KEY, None, jwt.MissingRequiredClaimError),
        (lambda: create_access_token({"sub": "u"}, KEY), KEY, ["HS384"], jwt.InvalidAlgorithmError),
        (lambda: create_access_token({"sub": "u"}, KEY), KEY, [], jwt.DecodeError),
        (
            lambda: jwt.encode({"sub": "u", "exp": 2**40}, None, algorithm="none"),
            KEY,
            None,
            jwt.InvalidAlgorithmError,
        ),
        (
            lambda: create_access_token({"sub": "u"}, KEY, algorithm="HS512"),
            KEY,
            ["HS256"],
            jwt.InvalidAlgorithmError,
        ),
        (lambda: "a\ud800.b.c", KEY, None, jwt.DecodeError),
        (lambda: "not a token", KEY, None, jwt.DecodeError),
    ],
)
def test_refused_tokens(token, key: str, algorithms: list[str] | None, error: type) -> None:
    with pytest.raises(error):
        decode_access_token(token(), key, algorithms)


@pytest.mark.parametrize(
    ("algorithms", "message"),
    [
        (["none"], "The 'none' algorithm is not allowed"),
        (["HS256", "NoNe"], "The 'none' algorithm is not allowed"),
        (["RS256", "none"], "The 'none' algorithm is not allowed"),
        (["RS256"], "Algorithm 'RS256' is not in the allowed list: ['HS256', 'HS384', 'HS512']"),
        (["hs256"], "Algorithm 'hs256' is not in the allowed list"),
    ],
)
def test_forbidden_algorithm_lists(algorithms: list[str], message: str) -> None:
    with pytest.raises(ValueError) as caught:
        decode_access_token("x.y.z", KEY, algorithms)
    assert not isinstance(caught.value, jwt.PyJWTError)
    assert str(caught.value).startswith(message)


def test_the_development_key_is_refused_outside_development(
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    monkeypatch.setenv("ENV", "development")
    token = create_access_token({"sub": "u"}, DEFAULT_DEV_SECRET_KEY)
    assert decode_access_token(token, DEFAULT_DEV_SECRET_KEY)["sub"] == "u"
    monkeypatch.setenv("ENV", "production")
    with pytest.raises(ConfigurationError, match="development secret_key"):
        create_access_token({"sub": "u"}, DEFAULT_DEV_SECRET_KEY)
    # Anyone can sign with the public placeholder, so nothing it signed is accepted either.
    with pytest.raises(ConfigurationError, match="development secret_key"):
        decode_access_token(token, DEFAULT_DEV_SECRET_KEY)


@PROPERTY
@given(st.text(max_size=300) | st.from_regex(r"[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]*"))
def test_any_text_is_claims_or_a_token_error(token: str) -> None:
    try:
        decode_access_token(token, KEY)
    except jwt.PyJWTError:
        pass


# Search escaping


@pytest.mark.parametrize(
    ("query", "escaped"),
    [
        ("", ""),
        (None, ""),
        ("a\\b%c_d", "a\\\\b\\%c\\_d"),
        ("x" * 250, "x" * 200),
        ("%" * 200, "\\%" * 200),
        ("%" * 250, "\\%" * 200),
    ],
)
def test_sanitize_search_query(query: str, escaped: str) -> None:
    assert sanitize_search_query(query) == escaped


@pytest.fixture(scope="module")
def cursor(database: TestDatabase) -> Iterator[psycopg2.extensions.cursor]:
    conn = psycopg2.connect(database.sync_url)
    try:
        with conn.cursor() as cur:
            yield cur
    finally:
        conn.close()


def _matches(cur: psycopg2.extensions.cursor, haystack: str, query: str) -> bool:
    cur.execute("SELECT %s LIKE '%%' || %s || '%%'", (haystack, sanitize_search_query(query, 1000)))
    return cur.fetchone()[0]


@pytest.mark.parametrize(
    ("haystack", "query", "found"),
    [
        ("100% sure", "100%", True),
        ("1000 sure", "100%", False),
        ("a_b", "a_b", True),
        ("axb", "a_b", False),
        ("c\\d", "c\\d", True),
        ("cd", "c\\d", False),
        ("c\\\\d", "\\\\", True),
        ("anything", "%", False),
    ],
)
def test_escaped_wildcards_are_literal_in_the_database(
    cursor: psycopg2.extensions.cursor, haystack: str, query: str, found: bool
) -> None:
    assert _matches(cursor, haystack, query) is found


_PATTERN_TEXT = st.text(alphabet=st.sampled_from("ab%_\\x"), max_size=8)


@PROPERTY
@given(haystack=_PATTERN_TEXT, query=_PATTERN_TEXT)
def test_a_pattern_matches_exactly_where_the_text_occurs(
    cursor: psycopg2.extensions.cursor, haystack: str, query: str
) -> None:
    assert _matches(cursor, haystack, query) is (query in haystack)


def test_utcnow_naive_is_utc_without_a_zone() -> None:
    now = utcnow_naive()
    assert now.tzinfo is None
    assert abs(now - datetime.now(timezone.utc).replace(tzinfo=None)) < timedelta(seconds=5)
