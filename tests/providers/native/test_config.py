"""NativeConfig: defaults, the security rules outside development, and verification."""

from __future__ import annotations

import pytest
from cryptography.fernet import Fernet
from pydantic import ValidationError

from kavex.core.crypto_config import CryptoConfig
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY
from kavex.providers.native.config import _DEFAULT_DEV_SECRET_KEY, NativeConfig, PostgreSQLConfig
from kavex.providers.native.database_url import redact_database_url
from tests.conftest import TestDatabase
from tests.support.native_migrations import runner_for

URL = "postgresql+asyncpg://kavex:pw-not-shown@127.0.0.1:5432/kavex"
KEY_32 = "k" * 32
FERNET_KEY = Fernet.generate_key().decode()

NOT_SHOWN = redact_database_url("")


@pytest.fixture
def production(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("ENV", raising=False)
    monkeypatch.delenv("ENVIRONMENT", raising=False)


@pytest.fixture
def development(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "development")


def test_the_placeholder_is_the_librarys_one() -> None:
    assert _DEFAULT_DEV_SECRET_KEY == DEFAULT_DEV_SECRET_KEY
    assert len(_DEFAULT_DEV_SECRET_KEY) == 42
    assert PostgreSQLConfig is NativeConfig


@pytest.mark.parametrize(
    ("settings", "refusal"),
    [
        ({}, "built-in default secret_key"),
        ({"secret_key": "k" * 31}, "too short (31 chars)"),
        ({"secret_key": ""}, "too short (0 chars)"),
        ({"secret_key": KEY_32}, "enable_third_party_provider=True"),
        ({"secret_key": KEY_32, "enable_partner_registry": True}, "enable_partner_registry=True"),
        ({"secret_key": KEY_32, "encryption_key": ""}, "enable_third_party_provider=True"),
        ({"secret_key": KEY_32, "encryption_key": FERNET_KEY}, None),
        ({"secret_key": KEY_32, "crypto_config": CryptoConfig(encryption_keys={1: "x"})}, None),
        ({"secret_key": KEY_32, "enable_third_party_provider": False}, None),
        ({"enable_auth_hosting": False, "enable_third_party_provider": False}, None),
        ({"enable_auth_hosting": False, "secret_key": "", "encryption_key": FERNET_KEY}, None),
    ],
)
def test_security_rules_outside_development(
    production: None, settings: dict, refusal: str | None
) -> None:
    if refusal is None:
        NativeConfig(database_url=URL, **settings)
        return
    with pytest.raises(ValidationError, match="SECURITY ERROR") as caught:
        NativeConfig(database_url=URL, **settings)
    assert refusal in str(caught.value)
    # Neither the password of the URL nor any key is quoted back.
    assert "pw-not-shown" not in str(caught.value)


@pytest.mark.parametrize(
    ("env", "environment", "development"),
    [
        ("development", None, True),
        ("CI", None, True),
        ("Development", None, True),
        (None, "testing", True),
        ("", "development", False),
        (" dev", None, False),
        ("develop", None, False),
        (None, None, False),
    ],
)
def test_the_development_test(
    monkeypatch: pytest.MonkeyPatch, env: str | None, environment: str | None, development: bool
) -> None:
    for name, value in (("ENV", env), ("ENVIRONMENT", environment)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    if development:
        NativeConfig(database_url=URL, enable_partner_registry=True)
    else:
        with pytest.raises(ValidationError):
            NativeConfig(database_url=URL)


def test_defaults_and_from_env(development: None) -> None:
    config = NativeConfig.from_env(URL, pool_size=10, schema="dropped")
    assert config == NativeConfig(database_url=URL, pool_size=10)
    assert (config.secret_key, config.token_expiry_hours, config.api_key_prefix) == (
        DEFAULT_DEV_SECRET_KEY,
        1,
        "kavex",
    )
    assert config.crypto_config is not NativeConfig(database_url=URL).crypto_config
    assert "pw-not-shown" not in repr(config) and DEFAULT_DEV_SECRET_KEY not in repr(config)


def test_every_wait_on_the_database_is_bounded_by_default(development: None) -> None:
    config = NativeConfig(database_url=URL)
    # The command line's connection limit; the pool and each statement likewise.
    assert (config.connect_timeout, config.pool_timeout, config.statement_timeout) == (10, 10, 10)


@pytest.mark.parametrize("field", ["connect_timeout", "pool_timeout", "statement_timeout"])
@pytest.mark.parametrize("seconds", [-1, 3601, float("inf"), float("nan")])
def test_a_time_limit_out_of_bounds_is_refused(
    development: None, field: str, seconds: float
) -> None:
    with pytest.raises(ValidationError, match=field):
        NativeConfig(database_url=URL, **{field: seconds})


# Verification, offline

ALL_CHECKS = [
    "database_url_format",
    "secret_key_not_default",
    "secret_key_length",
    "encryption_key_format",
    "encryption_key_required",
    "pool_settings",
    "token_expiry",
]


def _issues(issues: list) -> list[tuple[str, str]]:
    return [(issue.field, issue.message) for issue in issues]


def test_verify_a_sound_configuration(development: None) -> None:
    result = NativeConfig(database_url=URL, secret_key=KEY_32).verify()
    assert result.checks_performed == ALL_CHECKS
    assert result.errors == []
    assert _issues(result.warnings) == [
        ("encryption_key", "Third-party provider enabled but no encryption key provided")
    ]
    assert result.is_valid


def test_verify_without_auth_hosting_skips_the_key(development: None) -> None:
    result = NativeConfig(database_url=URL, enable_auth_hosting=False, secret_key="").verify()
    assert result.checks_performed == [c for c in ALL_CHECKS if not c.startswith("secret")]


@pytest.mark.parametrize(
    ("settings", "errors", "warnings"),
    [
        (
            {"secret_key": DEFAULT_DEV_SECRET_KEY},
            [],
            [("secret_key", "Using default secret key - this is insecure for production")],
        ),
        ({"secret_key": "k" * 31}, [], [("secret_key", "Secret key is too short (31 chars)")]),
        ({"database_url": ""}, [("database_url", "Database URL is required")], []),
        (
            {"database_url": "postgres://admin:hunter2-long-password@db.example:5432/x"},
            [
                (
                    "database_url",
                    # A scheme the store refuses: shown as its scheme alone.
                    f"Invalid database URL format: postgres://{NOT_SHOWN}",
                )
            ],
            [],
        ),
        (
            {"database_url": "postgresql+psycopg2://u@h/db"},
            [("database_url", f"Invalid database URL format: postgresql+psycopg2://{NOT_SHOWN}")],
            [],
        ),
        (
            {"pool_size": 0, "max_overflow": -1},
            [("pool_size", "Invalid pool_size: 0"), ("max_overflow", "Invalid max_overflow: -1")],
            [],
        ),
        (
            {"token_expiry_hours": 0},
            [],
            [("token_expiry_hours", "Token expiry is very short: 0 hour(s)")],
        ),
        ({"enable_partner_registry": True, "enable_third_party_provider": False}, [], []),
        (
            {"encryption_key": "", "crypto_config": CryptoConfig(encryption_keys={1: FERNET_KEY})},
            [],
            [],
        ),
        (
            {"encryption_key": "not-a-fernet-key"},
            [("encryption_key", "Invalid Fernet key format: ")],
            [],
        ),
        (
            {"encryption_key": "secret\ud800key"},
            [("encryption_key", "Invalid Fernet key format: the key is not valid text")],
            [],
        ),
    ],
)
def test_verify_reports(development: None, settings: dict, errors: list, warnings: list) -> None:
    values = {"database_url": URL, "secret_key": KEY_32, "encryption_key": FERNET_KEY, **settings}
    result = NativeConfig(**values).verify()
    found_errors = _issues(result.errors)
    assert len(found_errors) == len(errors)
    for (field, message), (want_field, want_message) in zip(found_errors, errors, strict=True):
        assert field == want_field and message.startswith(want_message)
    assert _issues(result.warnings) == warnings
    assert all(issue.env_var_hint is None for issue in result.errors + result.warnings)


# Verification against the database


async def test_verify_connection_on_an_unreachable_database(development: None) -> None:
    config = NativeConfig(
        database_url="postgresql://kavex:pw-not-shown@127.0.0.1:1/x", secret_key=KEY_32
    )
    result = await config.verify_connection()
    assert result.checks_performed[-1] == "database_connection"
    [error] = result.errors
    assert error.message.startswith("Cannot connect to database: ")
    assert "pw-not-shown" not in error.message


async def test_verify_connection_refuses_what_the_engine_refuses(development: None) -> None:
    result = await NativeConfig(
        database_url="mysql://root:pw-not-shown@127.0.0.1/x", secret_key=KEY_32
    ).verify_connection()
    assert [e.message.split(":")[0] for e in result.errors] == [
        "Invalid database URL format",
        "Cannot connect to database",
    ]
    assert "postgresql+asyncpg://" in result.errors[1].message
    assert all("pw-not-shown" not in e.message for e in result.errors)


async def test_verify_connection_on_an_empty_then_a_migrated_database(
    development: None, database: TestDatabase
) -> None:
    # The plain form is accepted by verification as by the engine.
    plain = database.async_url.replace("postgresql+asyncpg://", "postgresql://", 1)
    config = NativeConfig(database_url=plain, secret_key=KEY_32, encryption_key=FERNET_KEY)
    result = await config.verify_connection()
    assert result.checks_performed[-3:] == [
        "database_connection",
        "schema_exists",
        "migration_version",
    ]
    with runner_for(database.async_url) as runner:
        known = len(runner.get_pending_migrations())
    assert _issues(result.warnings) == [
        ("schema", "Kavex schema 'kavex' does not exist"),
        ("migrations", f"Schema version 0, {known} pending migration(s)"),
    ]
    assert result.is_valid

    with runner_for(database.async_url) as runner:
        runner.run_migrations()
    result = await config.verify_connection()
    assert result.warnings == [] and result.errors == []
