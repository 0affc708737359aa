"""The native base: construction checks, the engine it builds, crypto access and lifecycle."""

from __future__ import annotations

import logging
from datetime import timedelta

import pytest
from sqlalchemy import select, text
from sqlalchemy.pool import NullPool

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.config import NativeConfig
from kavex.providers.native.crypto import BcryptHasher, VersionedFernet
from kavex.providers.native.mixins.base import (
    NativeBaseMixin,
    PostgreSQLBaseMixin,
    _utcnow_naive,
)
from kavex.providers.native.models import OrganizationModel
from kavex.providers.native.utils import utcnow_naive

UNREACHABLE = "postgresql+asyncpg://kavex:secret-pw@127.0.0.1:1/nowhere"


@pytest.fixture(autouse=True)
def development(monkeypatch: pytest.MonkeyPatch) -> None:
    # Lets configurations with missing or short keys be built, so the base's own checks show.
    monkeypatch.setenv("ENV", "development")


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        ({"database_url": "", "secret_key": ""}, "PostgreSQL database_url is required"),
        ({"database_url": UNREACHABLE, "secret_key": ""}, "secret_key is required when"),
        ({"database_url": "mysql://u:p@h/db"}, "must start with 'postgresql://'"),
    ],
)
def test_construction_refuses_unusable_settings(settings: dict, message: str) -> None:
    with pytest.raises(ConfigurationError, match=message):
        NativeBaseMixin(NativeConfig(**settings))


def test_an_empty_secret_key_is_accepted_without_auth_hosting() -> None:
    base = NativeBaseMixin(
        NativeConfig(database_url=UNREACHABLE, secret_key="", enable_auth_hosting=False)
    )
    assert base.config.secret_key == ""


def test_a_plain_postgresql_url_is_driven_by_asyncpg() -> None:
    base = NativeBaseMixin(NativeConfig(database_url="postgresql://u:p@127.0.0.1:1/db"))
    assert base.engine.url.drivername == "postgresql+asyncpg"


def test_the_pool_follows_the_settings() -> None:
    pooled = NativeBaseMixin(
        NativeConfig(
            database_url=UNREACHABLE, pool_size=3, max_overflow=2, pool_timeout=7, pool_recycle=9
        )
    )
    pool = pooled.engine.pool
    assert (pool.size(), pool._max_overflow, pool._timeout, pool._recycle) == (3, 2, 7, 9)  # type: ignore[attr-defined]
    unpooled = NativeBaseMixin(NativeConfig(database_url=UNREACHABLE, use_null_pool=True))
    assert isinstance(unpooled.engine.pool, NullPool)


async def test_statement_logging_never_shows_parameter_values(
    make_native_provider, caplog: pytest.LogCaptureFixture
) -> None:
    provider = make_native_provider(echo_sql=True)
    with caplog.at_level(logging.INFO, logger="sqlalchemy.engine"):
        async with provider.engine.connect() as conn:
            await conn.execute(text("SELECT :hash"), {"hash": "argon2-hash-value"})
    assert any("SELECT" in m for m in caplog.messages)
    assert not any("argon2-hash-value" in m for m in caplog.messages)


def test_identity_and_former_name() -> None:
    base = NativeBaseMixin(NativeConfig(database_url=UNREACHABLE))
    assert (base.provider_type, base.provider_id) == ("postgresql", "postgresql")
    assert PostgreSQLBaseMixin is NativeBaseMixin


def test_the_clock_is_naive_utc() -> None:
    now = _utcnow_naive()
    assert now.tzinfo is None
    assert abs(now - utcnow_naive()) < timedelta(seconds=5)


async def test_connections_run_in_utc_with_the_schema_first(make_native_provider) -> None:
    provider = make_native_provider()
    async with provider.engine.connect() as conn:
        assert (await conn.execute(text("SHOW search_path"))).scalar() == "kavex,public"
        assert (await conn.execute(text("SHOW timezone"))).scalar() == "UTC"


async def test_server_filled_and_python_written_times_agree(make_native_provider) -> None:
    provider = make_native_provider(auto_create_default_org=False, auto_seed_standard_roles=False)
    await provider.initialize()
    async with provider._session_factory() as session:
        session.add(OrganizationModel(id="tz-check", name="Time zone check", slug="tz-check"))
        await session.commit()
        written = utcnow_naive()
        filled = (
            await session.execute(
                select(OrganizationModel.created_at).where(OrganizationModel.id == "tz-check")
            )
        ).scalar_one()
    # The database's own zone is UTC+14: a missed conversion is off by hours, not seconds.
    assert abs(written - filled) < timedelta(minutes=5)


async def test_health_check(make_native_provider, caplog: pytest.LogCaptureFixture) -> None:
    assert await make_native_provider().health_check() is True
    unreachable = make_native_provider(database_url=UNREACHABLE)
    with caplog.at_level(logging.ERROR, logger="kavex.providers.native.mixins.base"):
        assert await unreachable.health_check() is False
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith("PostgreSQL health check failed: ")
    assert "secret-pw" not in line


async def test_initialize_without_auto_create_touches_no_database(make_native_provider) -> None:
    provider = make_native_provider(database_url=UNREACHABLE, auto_create_tables=False)
    await provider.initialize()
    assert provider._tables_created is False


class _RecordingAudit:
    drained_while_pool_open: bool | None = None

    async def _close_audit_buffer(self) -> None:
        async with self.engine.connect() as conn:  # type: ignore[attr-defined]
            self.drained_while_pool_open = (await conn.execute(text("SELECT 1"))).scalar() == 1


async def test_close_drains_the_audit_buffer_before_disposing(
    make_native_provider, caplog: pytest.LogCaptureFixture
) -> None:
    provider = make_native_provider(_RecordingAudit)
    with caplog.at_level(logging.INFO, logger="kavex.providers.native.mixins.base"):
        await provider.close()
    assert provider.drained_while_pool_open is True
    assert "Native provider connection pool closed" in caplog.messages
    assert provider.engine.pool.checkedout() == 0


def test_one_hasher_per_instance(caplog: pytest.LogCaptureFixture) -> None:
    base = NativeBaseMixin(NativeConfig(database_url=UNREACHABLE))
    with caplog.at_level(logging.DEBUG, logger="kavex.providers.native.mixins.base"):
        first = base._get_hasher()
        assert base._get_hasher() is first
    assert isinstance(first, BcryptHasher)
    assert caplog.messages == ["Initialized API key hasher: bcrypt"]


def test_no_encryption_backend_without_keys(caplog: pytest.LogCaptureFixture) -> None:
    base = NativeBaseMixin(NativeConfig(database_url=UNREACHABLE))
    with caplog.at_level(logging.DEBUG, logger="kavex.providers.native.mixins.base"):
        assert base._get_encryption_backend() is None
        assert base._get_encryption_backend() is None
    assert caplog.messages == []


def test_versioned_keys_win_over_the_legacy_key(caplog: pytest.LogCaptureFixture) -> None:
    from cryptography.fernet import Fernet

    from kavex.core.crypto_config import CryptoConfig

    versioned, legacy = Fernet.generate_key().decode(), Fernet.generate_key().decode()
    both = NativeBaseMixin(
        NativeConfig(
            database_url=UNREACHABLE,
            encryption_key=legacy,
            crypto_config=CryptoConfig(encryption_keys={1: versioned}),
        )
    )
    token = both._get_encryption_backend().encrypt("s3cret")
    assert Fernet(versioned.encode()).decrypt(token.split(":", 1)[1].encode()) == b"s3cret"

    with caplog.at_level(logging.DEBUG, logger="kavex.providers.native.mixins.base"):
        legacy_only = NativeBaseMixin(NativeConfig(database_url=UNREACHABLE, encryption_key=legacy))
        backend = legacy_only._get_encryption_backend()
        assert legacy_only._get_encryption_backend() is backend
    assert isinstance(backend, VersionedFernet)
    assert caplog.messages == ["Initialized Fernet with single key (legacy mode)"]


# Text PostgreSQL cannot hold.
_UNSTORABLE = ["\x00", "pass\x00word", "\ud800", "secret-\udfff"]


@pytest.mark.parametrize("value", _UNSTORABLE)
@pytest.mark.parametrize(
    "call",
    [
        lambda p, v: p.get_user_by_id(v, "default"),
        lambda p, v: p.get_user_by_email("a@example.com", v),
        lambda p, v: p.check_permission(v, "users:read", "default"),
        lambda p, v: p.create_role(v, "default"),
        lambda p, v: p.get_organization_by_slug(v),
        lambda p, v: p.get_agent(v),
    ],
    ids=["user_by_id", "user_by_email", "check_permission", "create_role", "org_slug", "agent"],
)
async def test_unstorable_input_is_a_validation_error(make_native_provider, call, value) -> None:
    from kavex.core.exceptions import ValidationError
    from kavex.providers.native.mixins.agent import NativeAgentMixin
    from kavex.providers.native.mixins.organization import NativeOrganizationMixin
    from kavex.providers.native.mixins.user_store import NativeUserStoreMixin

    provider = make_native_provider(NativeUserStoreMixin, NativeOrganizationMixin, NativeAgentMixin)
    with pytest.raises(ValidationError) as raised:
        await call(provider, value)
    assert value not in str(raised.value)


async def test_values_beyond_a_column_are_a_validation_error(make_native_provider) -> None:
    from kavex.core.exceptions import ValidationError
    from kavex.providers.native.mixins.organization import NativeOrganizationMixin
    from kavex.providers.native.mixins.user_store import NativeUserStoreMixin

    provider = make_native_provider(NativeUserStoreMixin, NativeOrganizationMixin)
    with pytest.raises(ValidationError):
        await provider.list_organizations(offset=10**30)
    with pytest.raises(ValidationError):
        await provider.create_role("r" * 20_000, "default")
