"""Shared helpers of the native capabilities: password policy and hashing, the session access
token codec, search escaping, the grace-period bound of rotations and the naive-UTC clock.

Hashing and verifying run on the calling thread; coroutines await them in the executor.
"""

from __future__ import annotations

import unicodedata
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt

from kavex.core.crypto_config import PasswordHashAlgorithm
from kavex.core.exceptions import ConfigurationError
from kavex.core.hmac_jwt import decode_hmac_jwt
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY, is_development_environment
from kavex.core.types.expiry import expiry_claim

try:
    import bcrypt
    from passlib.context import CryptContext
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "Native password hashing needs passlib and bcrypt: pip install 'kavex[native]'"
    ) from exc

__all__ = [
    "ALLOWED_JWT_ALGORITHMS",
    "MAX_PASSWORD_LENGTH",
    "MAX_SEARCH_QUERY_LENGTH",
    "MIN_PASSWORD_LENGTH",
    "PASSWORD_REQUIRES_DIGIT",
    "PASSWORD_REQUIRES_LOWERCASE",
    "PASSWORD_REQUIRES_SPECIAL",
    "PASSWORD_REQUIRES_UPPERCASE",
    "PasswordValidationError",
    "create_access_token",
    "decode_access_token",
    "detect_password_hash_algorithm",
    "get_password_hash",
    "pwd_context",
    "sanitize_search_query",
    "utcnow_naive",
    "validate_password",
    "verify_password",
]

# Password policy

MIN_PASSWORD_LENGTH = 8
MAX_PASSWORD_LENGTH = 128
PASSWORD_REQUIRES_UPPERCASE = True
PASSWORD_REQUIRES_LOWERCASE = True
PASSWORD_REQUIRES_DIGIT = True
PASSWORD_REQUIRES_SPECIAL = False

_UPPERCASE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
_LOWERCASE = frozenset("abcdefghijklmnopqrstuvwxyz")
_SPECIAL = frozenset('!@#$%^&*(),.?":{}|<>')

# bcrypt reads at most this many bytes of a password.
_BCRYPT_MAX_BYTES = 72
_BCRYPT_PREFIXES = ("$2b$", "$2a$")


class PasswordValidationError(ValueError):
    """A password that breaks the policy; the message names the rule."""


pwd_context = CryptContext(schemes=["argon2", "bcrypt"], deprecated="auto", default="argon2")


def validate_password(password: str) -> None:
    """Raise ``PasswordValidationError`` with the first policy rule ``password`` breaks."""
    if not password:
        raise PasswordValidationError("Password is required")
    if len(password) < MIN_PASSWORD_LENGTH:
        raise PasswordValidationError(
            f"Password must be at least {MIN_PASSWORD_LENGTH} characters long"
        )
    if len(password) > MAX_PASSWORD_LENGTH:
        raise PasswordValidationError(f"Password must not exceed {MAX_PASSWORD_LENGTH} characters")
    characters = set(password)
    if PASSWORD_REQUIRES_UPPERCASE and not characters & _UPPERCASE:
        raise PasswordValidationError("Password must contain at least one uppercase letter")
    if PASSWORD_REQUIRES_LOWERCASE and not characters & _LOWERCASE:
        raise PasswordValidationError("Password must contain at least one lowercase letter")
    if PASSWORD_REQUIRES_DIGIT and not any(unicodedata.category(c) == "Nd" for c in characters):
        raise PasswordValidationError("Password must contain at least one digit")
    if PASSWORD_REQUIRES_SPECIAL and not characters & _SPECIAL:
        raise PasswordValidationError("Password must contain at least one special character")
    if _utf8(password) is None:
        # Hashing needs UTF-8; an unpaired surrogate (from JSON, say) has no such form.
        raise PasswordValidationError("Password must be valid Unicode text")


def get_password_hash(password: str) -> str:
    """A new Argon2id hash of ``password``; validate it first."""
    return pwd_context.hash(password)


def _utf8(text: str) -> bytes | None:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        return None


def verify_password(plain_password: str, hashed_password: str) -> bool:
    """Whether ``plain_password`` matches the stored Argon2id or bcrypt hash.

    A presented password that no hash can have been made from (not UTF-8, or with a NUL byte
    against bcrypt) is simply wrong; a stored value of no known form raises ``ValueError``.
    """
    secret = _utf8(plain_password)
    if secret is None:
        return False
    if hashed_password.startswith(_BCRYPT_PREFIXES):
        if b"\x00" in secret:
            return False
        if len(secret) > _BCRYPT_MAX_BYTES:
            # bcrypt hashed only the first 72 bytes when the hash was made; newer bcrypt
            # refuses longer input instead of reading the same bytes again.
            return bcrypt.checkpw(secret[:_BCRYPT_MAX_BYTES], hashed_password.encode("utf-8"))
    return bool(pwd_context.verify(plain_password, hashed_password))


def detect_password_hash_algorithm(hashed_secret: str) -> PasswordHashAlgorithm:
    """The algorithm named by a stored hash's prefix."""
    if hashed_secret.startswith("$argon2id$"):
        return PasswordHashAlgorithm.ARGON2ID
    if hashed_secret.startswith(("$argon2i$", "$argon2d$")):
        variant = hashed_secret.split("$")[1]
        raise ValueError(
            f"Unsupported Argon2 variant: {variant}. "
            "Kavex only supports Argon2id (RFC 9106 recommended)."
        )
    if hashed_secret.startswith(_BCRYPT_PREFIXES):
        return PasswordHashAlgorithm.BCRYPT
    raise ValueError("Unrecognized password hash format. Kavex supports argon2id and bcrypt only.")


# Session access token

ALLOWED_JWT_ALGORITHMS = ["HS256", "HS384", "HS512"]
_DEFAULT_TOKEN_LIFETIME = timedelta(minutes=15)
_REQUIRED_CLAIMS = ("exp", "sub")
_ERR_DEV_SECRET_KEY = (
    "The built-in development secret_key cannot sign or check session tokens outside "
    "development. Provide your own secure random secret_key (at least 32 characters) in the "
    "provider configuration; for local development set ENV=development "
    "(or ENVIRONMENT=development)."
)


def _usable_key(secret_key: str) -> str:
    # The placeholder is public: a token it signs, or one it accepts, could be anyone's.
    if secret_key == DEFAULT_DEV_SECRET_KEY and not is_development_environment():
        raise ConfigurationError(_ERR_DEV_SECRET_KEY)
    return secret_key


def _token_bytes(token: str) -> bytes | str:
    # A lone surrogate (from JSON, say) would otherwise escape as a UnicodeEncodeError.
    if not isinstance(token, str):
        return token  # PyJWT refuses other types with its own error
    try:
        return token.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise jwt.DecodeError("Invalid token: it is not UTF-8 text") from exc


def create_access_token(
    data: dict[str, Any],
    secret_key: str,
    expires_delta: timedelta | None = None,
    algorithm: str = "HS256",
) -> str:
    """Sign ``data`` plus its expiry ``exp`` (default 15 minutes ahead, rounded up to the
    second)."""
    claims = dict(data)
    lifetime = expires_delta or _DEFAULT_TOKEN_LIFETIME
    claims["exp"] = expiry_claim(datetime.now(timezone.utc) + lifetime)
    return jwt.encode(claims, _usable_key(secret_key), algorithm=algorithm)


def _check_algorithms(algorithms: list[str]) -> None:
    if any(name.lower() == "none" for name in algorithms):
        raise ValueError("The 'none' algorithm is not allowed for security reasons")
    for name in algorithms:
        if name not in ALLOWED_JWT_ALGORITHMS:
            raise ValueError(
                f"Algorithm '{name}' is not in the allowed list: {ALLOWED_JWT_ALGORITHMS}"
            )


# Every session check decodes with the allowed list: checked here, not at each call.
_ALLOWED = list(ALLOWED_JWT_ALGORITHMS)
_check_algorithms(_ALLOWED)


def decode_access_token(
    token: str, secret_key: str, algorithms: list[str] | None = None
) -> dict[str, Any]:
    """The claims of a token signed with an allowed HMAC algorithm, unexpired, with ``exp``
    and ``sub``; failures of the token itself are PyJWT's errors."""
    if algorithms is None:
        algorithms = _ALLOWED  # checked once, at import
    else:
        _check_algorithms(algorithms)
    return decode_hmac_jwt(
        _token_bytes(token), _usable_key(secret_key), algorithms, required=_REQUIRED_CLAIMS
    )


# Search and clock

MAX_SEARCH_QUERY_LENGTH = 200


def sanitize_search_query(query: str, max_length: int = MAX_SEARCH_QUERY_LENGTH) -> str:
    """``query`` cut to ``max_length`` characters with ``\\``, ``%`` and ``_`` made literal
    for LIKE and ILIKE (escape character: the backslash)."""
    if not query:
        return ""
    kept = query[:max_length]
    return kept.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def utcnow_naive() -> datetime:
    """Now in UTC without its zone: how the native tables store times."""
    return datetime.now(timezone.utc).replace(tzinfo=None)
