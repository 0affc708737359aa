"""Settings of one Stack Auth project and the access levels its requests are made with."""

from __future__ import annotations

from enum import Enum
from typing import Self

from pydantic import BaseModel, ConfigDict, Field, field_validator

from kavex.core.database_pooler import DatabasePooler
from kavex.core.request_timeout import RequestTimeout
from kavex.core.service_url import absolute_base_url

__all__ = ["DEFAULT_BASE_URL", "StackAuthAccessType", "StackAuthConfig"]

DEFAULT_BASE_URL = "http://localhost:8102"


class StackAuthAccessType(str, Enum):
    """The access level of one request; it chooses the credential headers sent with it."""

    CLIENT = "client"
    """Client access with publishable key and user token."""

    SERVER = "server"
    """Server-to-server access with secret server key."""

    ADMIN = "admin"
    """Admin access with super secret admin key."""


class StackAuthConfig(BaseModel):
    """Configuration of one Stack Auth project, plus the optional agent store settings."""

    # The server and admin keys, the signing key and the database password must not reach a
    # validation error or a printed record.
    model_config = ConfigDict(hide_input_in_errors=True)

    base_url: str = Field(default=DEFAULT_BASE_URL, description="Base URL of the Stack Auth API")
    project_id: str = Field(..., description="Stack Auth project ID")
    publishable_client_key: str = Field(..., description="Publishable client key for client access")
    secret_server_key: str | None = Field(
        default=None, repr=False, description="Secret server key for server-to-server access"
    )
    super_secret_admin_key: str | None = Field(
        default=None, repr=False, description="Super secret admin key for admin access"
    )
    timeout: RequestTimeout = Field(default=30, description="HTTP request timeout in seconds")
    database_url: str | None = Field(
        default=None,
        repr=False,
        description=(
            "PostgreSQL connection URL for agent storage "
            "(e.g., postgresql+asyncpg://user:password@localhost:5432/database). "
            "Required by StackAuthAgentProvider; ignored by StackAuthProvider."
        ),
    )
    secret_key: str | None = Field(
        default=None,
        repr=False,
        description=(
            "Secret key for signing delegation JWTs. Required by StackAuthAgentProvider; "
            "ignored by StackAuthProvider. Use the same value across services that validate "
            "each other's delegation tokens."
        ),
    )
    db_schema: str | None = Field(
        default="kavex",
        description=(
            "Database schema name for agent storage. DEPRECATED: this field is ignored - Kavex "
            "always uses the 'kavex' schema (mirrors NativeConfig)."
        ),
    )
    auto_create_tables: bool = Field(
        default=False,
        description=(
            "Whether StackAuthAgentProvider runs the Kavex migrations on startup. Defaults to "
            "False: unlike a PostgreSQL-first deployment, a Stack Auth deployment does not "
            "necessarily own its database, so schema creation is opt-in."
        ),
    )
    pooler: DatabasePooler = Field(
        default=DatabasePooler.NONE,
        description=(
            "The connection pooler between the agent store and PostgreSQL "
            "(KAVEX_DATABASE_POOLER), as NativeConfig.pooler: 'transaction' behind one that "
            "hands server connections on at each transaction's end"
        ),
    )

    @field_validator("base_url")
    @classmethod
    def _absolute_base_url(cls, value: str) -> str:
        return absolute_base_url(
            value, "base_url of the Stack Auth API", "https://auth.example.com"
        )

    @classmethod
    def from_env(
        cls,
        base_url: str = DEFAULT_BASE_URL,
        project_id: str = "",
        publishable_client_key: str = "",
        secret_server_key: str | None = None,
        super_secret_admin_key: str | None = None,
        timeout: int = 30,
        database_url: str | None = None,
        secret_key: str | None = None,
        db_schema: str | None = "kavex",
        auto_create_tables: bool = False,
        pooler: DatabasePooler = DatabasePooler.NONE,
    ) -> Self:
        """Build the configuration from the values given; no environment variable is read."""
        return cls(
            base_url=base_url,
            project_id=project_id,
            publishable_client_key=publishable_client_key,
            secret_server_key=secret_server_key,
            super_secret_admin_key=super_secret_admin_key,
            timeout=timeout,
            database_url=database_url,
            secret_key=secret_key,
            db_schema=db_schema,
            auto_create_tables=auto_create_tables,
            pooler=pooler,
        )
