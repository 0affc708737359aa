"""Settings of the native provider, with their security rules and on-demand verification."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from typing import TYPE_CHECKING, Any, Self

from pydantic import BaseModel, ConfigDict, Field, model_validator

from kavex.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from kavex.core.database_pooler import DatabasePooler
from kavex.core.database_time_limits import DEFAULT_TIMEOUT_SECONDS, MAX_TIMEOUT_SECONDS
from kavex.core.exceptions import ConfigurationError
from kavex.core.signing_key import DEFAULT_DEV_SECRET_KEY, is_development_environment
from kavex.core.verification import VerificationResult
from kavex.providers.native.database_url import (
    EXPECTED_FORM,
    PERCENT_ENCODING,
    has_accepted_prefix,
    redact_database_url,
    unreadable_url_reason,
)
from kavex.providers.native.driver_options import store_url

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = ["NativeConfig", "PostgreSQLConfig"]

# The one public placeholder of the whole library: nothing may sign with it outside development.
_DEFAULT_DEV_SECRET_KEY = DEFAULT_DEV_SECRET_KEY

_MIN_SECRET_KEY_LENGTH = 32

_ERR_DEFAULT_SECRET_KEY = (
    "SECURITY ERROR: The built-in default secret_key cannot be used outside development. "
    "For local development, set ENV=development (or ENVIRONMENT=development) and re-run. "
    "For production, provide your own secure random secret_key of at least 32 characters "
    "(via an environment variable or a secrets manager)."
)
_ERR_SHORT_SECRET_KEY = (
    "SECURITY ERROR: secret_key is too short ({length} chars). "
    "Use at least 32 characters for production security."
)
_ERR_PARTNER_REGISTRY_NEEDS_KEY = (
    "SECURITY ERROR: encryption_key or crypto_config.encryption_keys is required when "
    "enable_partner_registry=True in production. HMAC signature validation requires encrypted "
    "consumer secrets. See CryptoConfig documentation for key generation instructions."
)
_ERR_THIRD_PARTY_NEEDS_KEY = (
    "SECURITY ERROR: encryption_key or crypto_config.encryption_keys is required when "
    "enable_third_party_provider=True in production. Third-party credentials must be "
    "encrypted at rest. See CryptoConfig documentation for key generation instructions."
)


class NativeConfig(BaseModel):
    """Configuration of the native PostgreSQL provider."""

    # The URL carries the database password and the keys are secrets: a refused value must not
    # bring them into the error text.
    model_config = ConfigDict(hide_input_in_errors=True)

    database_url: str = Field(
        ...,
        repr=False,
        description=(
            "PostgreSQL connection URL "
            "(e.g., postgresql+asyncpg://user:password@localhost:5432/database)"
        ),
    )
    pool_size: int = Field(default=5, description="Connection pool size")
    max_overflow: int = Field(default=10, description="Maximum connections above pool size")
    pool_timeout: float = Field(
        default=DEFAULT_TIMEOUT_SECONDS,
        ge=0,
        le=MAX_TIMEOUT_SECONDS,
        description="Timeout for getting a connection from pool (seconds)",
    )
    pool_recycle: int = Field(default=1800, description="Seconds before connection is recycled")
    echo_sql: bool = Field(default=False, description="Whether to log SQL statements")
    users_table_name: str = Field(default="users", description="Name of the users table")
    external_identities_table_name: str = Field(
        default="external_identities", description="Name of the external identities table"
    )
    api_keys_table_name: str = Field(default="api_keys", description="Name of the api_keys table")
    db_schema: str | None = Field(
        default="kavex",
        description=(
            "Database schema name. DEPRECATED: This field is ignored - Kavex always uses the "
            "'kavex' schema for convention over configuration."
        ),
    )
    auto_create_tables: bool = Field(
        default=True, description="Whether to auto-create tables on startup"
    )
    enable_auth_hosting: bool = Field(
        default=True,
        description="Whether to host authentication (passwords/sessions) locally",
    )
    use_null_pool: bool = Field(
        default=False,
        description="Whether to use NullPool (required for Django runserver/sync environments)",
    )
    secret_key: str = Field(
        default=_DEFAULT_DEV_SECRET_KEY,
        repr=False,
        description="Secret key for JWT signing. IMPORTANT: Change this in production!",
    )
    token_expiry_hours: int = Field(default=1, description="JWT token expiry time in hours")
    enable_api_key_provider: bool = Field(
        default=True, description="Whether to enable the API key provider"
    )
    api_key_default_expiry_days: int | None = Field(
        default=None, description="Default expiry in days for API keys (None = no expiry)"
    )
    api_key_prefix: str = Field(
        default="kavex",
        description="Prefix for generated API keys (e.g., 'kavex' -> 'kavex_xxx...')",
    )
    encryption_key: str | None = Field(
        default=None,
        repr=False,
        description=(
            "Encryption key for third-party integration auth_string encryption. Generate with: "
            "Fernet.generate_key().decode(). NOTE: This is legacy single-key mode (always uses "
            "Fernet). Prefer crypto_config.encryption_keys for versioned key rotation with "
            "algorithm selection. Store securely (env var or secrets manager)."
        ),
    )
    enable_third_party_provider: bool = Field(
        default=True, description="Whether to enable the third-party integration provider"
    )
    enable_partner_registry: bool = Field(
        default=False, description="Whether to enable the SSO partner registry provider"
    )
    enable_audit_log: bool = Field(
        default=True,
        description=(
            "Enable persistent audit logging to the database. Defaults to True because IAM "
            "audit is a security-by-default concern: losing compliance-relevant events silently "
            "is riskier than the overhead of writing them. Set to False to opt out (e.g., for "
            "test environments or when audit is handled by an external system). When True, "
            "audit events are written to the audit_events table and IAMGateway auto-wires a "
            "DatabaseAuditHandler from any provider that composes NativeAuditMixin."
        ),
    )
    audit_batch_size: int = Field(
        default=50, description="Number of audit events to buffer before flushing to database."
    )
    audit_flush_interval_seconds: float = Field(
        default=5.0,
        description="Maximum seconds to buffer audit events before flushing to database.",
    )
    audit_table_name: str = Field(
        default="audit_events", description="Name of the audit events table in the kavex schema."
    )
    auto_create_default_org: bool = Field(
        default=True, description="Whether to auto-create the default organization on startup"
    )
    default_org_id: str = Field(
        default="default",
        description="ID for the default organization (created when auto_create_default_org=True)",
    )
    default_org_name: str = Field(
        default="Default Organization", description="Display name for the default organization"
    )
    auto_seed_standard_roles: bool = Field(
        default=True,
        description=(
            "Whether to seed standard roles (org_member, org_admin, platform_admin) on startup"
        ),
    )
    auto_assign_default_role: str | None = Field(
        default="org_member",
        description=(
            "Default role to auto-assign when create_user() is called with empty roles. Set to "
            "None to disable. The role must exist in the database (standard roles are seeded "
            "when auto_seed_standard_roles=True)."
        ),
    )
    crypto_config: CryptoConfig = Field(
        default_factory=CryptoConfig,
        description=(
            "Cryptographic configuration for API key hashing and data encryption. See "
            "CryptoConfig for options including hash algorithm (bcrypt/argon2) and versioned "
            "encryption keys."
        ),
    )
    connect_timeout: float | None = Field(
        default=DEFAULT_TIMEOUT_SECONDS,
        gt=0,
        le=MAX_TIMEOUT_SECONDS,
        description=(
            "Seconds a new database connection may take, handshake included, before it fails "
            "(None: the drivers' own defaults, which for migrations is no limit)"
        ),
    )
    statement_timeout: float | None = Field(
        default=DEFAULT_TIMEOUT_SECONDS,
        gt=0,
        le=MAX_TIMEOUT_SECONDS,
        description=(
            "Seconds each statement of an operation may run, waits for locks included, before "
            "the server stops it and the operation fails as unavailable (None: the server's "
            "own setting; migrations are not bound by it)"
        ),
    )
    pooler: DatabasePooler = Field(
        default=DatabasePooler.NONE,
        description=(
            "The connection pooler between the store and PostgreSQL (KAVEX_DATABASE_POOLER): "
            "'none' or 'session' (a pooler that keeps one server connection per client "
            "connection), or 'transaction' (one that hands server connections on at each "
            "transaction's end, as PgBouncer's pool_mode = transaction does), where the store "
            "keeps no prepared statement or setting past a transaction"
        ),
    )

    @model_validator(mode="after")
    def validate_security_settings(self) -> NativeConfig:
        """Refuse insecure settings outside development."""
        development = is_development_environment()
        if not development and self.enable_auth_hosting:
            if self.secret_key == _DEFAULT_DEV_SECRET_KEY:
                raise ValueError(_ERR_DEFAULT_SECRET_KEY)
            if len(self.secret_key) < _MIN_SECRET_KEY_LENGTH:
                raise ValueError(_ERR_SHORT_SECRET_KEY.format(length=len(self.secret_key)))
        encrypted = self._has_encryption()
        if not development and self.enable_partner_registry and not encrypted:
            raise ValueError(_ERR_PARTNER_REGISTRY_NEEDS_KEY)
        if not development and self.enable_third_party_provider and not encrypted:
            raise ValueError(_ERR_THIRD_PARTY_NEEDS_KEY)
        return self

    @classmethod
    def from_env(cls, database_url: str, **kwargs: Any) -> Self:
        """Build from a URL and named settings; the environment decides only development."""
        return cls(database_url=database_url, **kwargs)

    def _has_encryption(self) -> bool:
        return bool(self.encryption_key) or self.crypto_config.has_encryption_keys()

    def encryption_algorithm_in_use(self) -> EncryptionAlgorithm | None:
        """The algorithm stored secrets are encrypted with: that of ``crypto_config`` when it
        holds keys, else Fernet for the single ``encryption_key``; None without any key."""
        if self.crypto_config.has_encryption_keys():
            return self.crypto_config.encryption_algorithm
        return EncryptionAlgorithm.FERNET if self.encryption_key else None

    # Verification

    def _verify_database_url(self, result: VerificationResult) -> None:
        result.add_check("database_url_format")
        if not self.database_url:
            result.add_error(
                field="database_url",
                message="Database URL is required",
                suggestion="Provide a PostgreSQL connection URL",
            )
            return
        if has_accepted_prefix(self.database_url):
            reason = unreadable_url_reason(self.database_url)
            if reason is not None:
                result.add_error(field="database_url", message=reason, suggestion=PERCENT_ENCODING)
                return
            try:
                store_url(self.database_url)
            except ConfigurationError as refused:
                result.add_error(
                    field="database_url",
                    message=refused.message,
                    suggestion="Leave the option out of the URL, or set what the message names",
                )
            return
        result.add_error(
            field="database_url",
            message=f"Invalid database URL format: {redact_database_url(self.database_url)}",
            suggestion=EXPECTED_FORM,
        )

    def _verify_secret_key(self, result: VerificationResult) -> None:
        if not self.enable_auth_hosting:
            return
        result.add_check("secret_key_not_default")
        if self.secret_key == _DEFAULT_DEV_SECRET_KEY:
            result.add_warning(
                field="secret_key",
                message="Using default secret key - this is insecure for production",
                suggestion="Generate a secure random key (min 32 characters)",
            )
        result.add_check("secret_key_length")
        if len(self.secret_key) < _MIN_SECRET_KEY_LENGTH:
            result.add_warning(
                field="secret_key",
                message=f"Secret key is too short ({len(self.secret_key)} chars)",
                suggestion="Use at least 32 characters for security",
            )

    def _verify_encryption_key(self, result: VerificationResult) -> None:
        result.add_check("encryption_key_format")
        if self.encryption_key:
            self._validate_fernet_key(result)
        result.add_check("encryption_key_required")
        if self.enable_third_party_provider and not self._has_encryption():
            result.add_warning(
                field="encryption_key",
                message="Third-party provider enabled but no encryption key provided",
                suggestion="Configure encryption_key or crypto_config.encryption_keys",
            )

    def _validate_fernet_key(self, result: VerificationResult) -> None:
        try:
            from cryptography.fernet import Fernet
        except ImportError:
            result.add_warning(
                field="encryption_key",
                message="Cannot validate encryption_key (cryptography not installed)",
                suggestion="Install cryptography: pip install cryptography",
            )
            return
        try:
            Fernet((self.encryption_key or "").encode("utf-8"))
        except UnicodeError:
            # The codec's own text would quote a character of the key.
            result.add_error(
                field="encryption_key",
                message="Invalid Fernet key format: the key is not valid text",
                suggestion="Generate with: Fernet.generate_key().decode()",
            )
        except (ValueError, TypeError) as exc:
            # The key is a secret: report the refusal's reason, never the key itself.
            result.add_error(
                field="encryption_key",
                message=f"Invalid Fernet key format: {exc}",
                suggestion="Generate with: Fernet.generate_key().decode()",
            )

    def _verify_pool_and_token_settings(self, result: VerificationResult) -> None:
        result.add_check("pool_settings")
        if self.pool_size < 1:
            result.add_error(
                field="pool_size",
                message=f"Invalid pool_size: {self.pool_size}",
                suggestion="pool_size must be at least 1",
            )
        if self.max_overflow < 0:
            result.add_error(
                field="max_overflow",
                message=f"Invalid max_overflow: {self.max_overflow}",
                suggestion="max_overflow must be >= 0",
            )
        result.add_check("token_expiry")
        if self.token_expiry_hours < 1:
            result.add_warning(
                field="token_expiry_hours",
                message=f"Token expiry is very short: {self.token_expiry_hours} hour(s)",
                suggestion="Consider at least 1 hour for usability",
            )

    def verify(self) -> VerificationResult:
        """Check the settings alone, without touching the network."""
        result = VerificationResult()
        self._verify_database_url(result)
        self._verify_secret_key(result)
        self._verify_encryption_key(result)
        self._verify_pool_and_token_settings(result)
        return result

    async def verify_connection(self) -> VerificationResult:
        """``verify``, then reach the database and look at its schema and pending migrations.

        Reports every failure in the result (with the URL's password hidden) and raises none.
        """
        result = self.verify()
        result.add_check("database_connection")
        try:
            from sqlalchemy import text

            # The engine's own URL rule: what verifies here is what the provider connects to.
            url = store_url(self.database_url)
            async with (
                _engine(self, url, pool_pre_ping=True) as engine,
                engine.connect() as conn,
            ):
                await conn.execute(text("SELECT 1"))
        except ImportError as exc:
            result.add_error(
                field="database_url",
                message=f"SQLAlchemy async not available: {exc}",
                suggestion="Install: pip install sqlalchemy[asyncio] asyncpg",
            )
            return result
        except Exception as exc:
            result.add_error(
                field="database_url",
                message=f"Cannot connect to database: {exc}",
                suggestion="Check database URL, credentials, and network connectivity",
            )
            return result
        await self._verify_schema(url, result)
        await self._verify_migrations(url, result)
        return result

    async def _verify_schema(self, url: str, result: VerificationResult) -> None:
        from sqlalchemy import text

        from kavex.providers.native.migrations import KAVEX_SCHEMA

        result.add_check("schema_exists")
        try:
            async with _engine(self, url) as engine, engine.connect() as conn:
                found = (
                    await conn.execute(
                        text(
                            "SELECT schema_name FROM information_schema.schemata "
                            "WHERE schema_name = :schema"
                        ),
                        {"schema": KAVEX_SCHEMA},
                    )
                ).scalar()
        except Exception as exc:
            result.add_warning(field="schema", message=f"Could not check schema: {exc}")
            return
        if found is None:
            # A provider that creates its schema at first use will make it; without that the
            # store cannot work until the migrations run.
            report = result.add_warning if self.auto_create_tables else result.add_error
            report(
                field="schema",
                message=f"Kavex schema '{KAVEX_SCHEMA}' does not exist",
                suggestion="Run migrations with: kavex db upgrade",
            )

    async def _verify_migrations(self, url: str, result: VerificationResult) -> None:
        result.add_check("migration_version")
        try:
            async with _engine(self, url) as engine:
                # The runner's queries block: keep them off the event loop.
                current, pending = await asyncio.get_running_loop().run_in_executor(
                    None, _schema_status, engine, self.connect_timeout
                )
        except Exception as exc:
            result.add_warning(
                field="migrations",
                message=f"Could not check migrations: {exc}",
            )
            return
        if pending:
            result.add_warning(
                field="migrations",
                message=f"Schema version {current}, {pending} pending migration(s)",
                suggestion="Run: kavex db upgrade",
            )


@asynccontextmanager
async def _engine(config: NativeConfig, url: str, **options: Any) -> AsyncIterator[AsyncEngine]:
    """A short-lived engine, its connections set up as the store's are, disposed however the
    check that uses it ends."""
    from sqlalchemy.ext.asyncio import create_async_engine

    from kavex.providers.native.connection_setup import engine_connect_args

    connect_args = engine_connect_args(
        config.pooler, config.connect_timeout, config.statement_timeout, limits=None
    )
    engine = create_async_engine(url, connect_args=connect_args, **options)
    try:
        yield engine
    finally:
        await engine.dispose()


def _schema_status(engine: AsyncEngine, connect_timeout: float | None) -> tuple[int, int]:
    """Blocking: the schema version the database reports and how many migrations are newer."""
    from kavex.providers.native.migrations import MigrationRunner

    runner = MigrationRunner(engine, connect_timeout=connect_timeout)
    try:
        return runner.get_current_version(), len(runner.get_pending_migrations())
    finally:
        runner.close()


PostgreSQLConfig = NativeConfig
