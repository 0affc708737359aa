"""Where the Keycloak server and realm are, and the credentials the library uses there."""

from __future__ import annotations

from typing import Self

from pydantic import BaseModel, ConfigDict, Field, field_validator

from kavex.core.listing import MAX_LISTED
from kavex.core.request_timeout import RequestTimeout
from kavex.core.service_url import absolute_base_url

__all__ = ["MAX_LISTED_SETTING", "KeycloakConfig"]

_DEFAULT_SERVER_URL = "http://localhost:8080"
_DEFAULT_REALM = "kavex-demo"
_DEFAULT_TIMEOUT = 30
# How a listing's refusal names the setting that bounds it.
MAX_LISTED_SETTING = "KeycloakConfig.max_listed_users"


class KeycloakConfig(BaseModel):
    """One realm of one Keycloak server, with the endpoint URLs derived from it.

    The URLs are recomputed at every read, so a field changed after construction shows in
    the next request. ``server_url`` must be an absolute http or https URL; a trailing "/" is
    dropped at construction.
    """

    # Validation errors would otherwise quote the rejected value, a secret among them.
    model_config = ConfigDict(hide_input_in_errors=True)

    server_url: str = Field(
        default=_DEFAULT_SERVER_URL, description="Base URL of the Keycloak server"
    )
    realm: str = Field(default=_DEFAULT_REALM, description="Keycloak realm name")
    client_id: str = Field(..., description="Client ID for the backend service")
    client_secret: str | None = Field(
        default=None, description="Client secret for confidential clients", repr=False
    )
    admin_username: str | None = Field(
        default=None, description="Admin username for Admin REST API access"
    )
    admin_password: str | None = Field(
        default=None, description="Admin password for Admin REST API access", repr=False
    )
    timeout: RequestTimeout = Field(
        default=_DEFAULT_TIMEOUT, description="HTTP request timeout in seconds"
    )
    verify_ssl: bool = Field(default=True, description="Whether to verify SSL certificates")
    default_organization_id: str | None = Field(
        default=None,
        description=(
            "Organisation of a token or user that carries no organization_id; unset, such a "
            "token or user is refused wherever an organisation is named"
        ),
    )
    accepted_client_ids: list[str] = Field(
        default_factory=list,
        description=(
            "Other clients of the realm whose tokens this service accepts (named by the "
            "token's aud or azp), beyond client_id"
        ),
    )
    max_listed_users: int = Field(
        default=MAX_LISTED,
        gt=0,
        description=(
            "The most users one listing or search reads of the realm; the default "
            "organisation's listings read the realm from its first user, so in a realm of more "
            "users a listing window beyond this is refused as an outage: raise it to the "
            "realm's size"
        ),
    )

    @field_validator("server_url")
    @classmethod
    def _absolute_server_url(cls, value: str) -> str:
        checked = absolute_base_url(
            value, "server_url of the Keycloak server", "https://keycloak.example.com"
        )
        return checked.rstrip("/")

    @property
    def accepted_clients(self) -> frozenset[str]:
        """The clients a token must be issued to (its aud or azp): this one and the others."""
        return frozenset([self.client_id, *self.accepted_client_ids])

    def _realm_url(self, path: str) -> str:
        return f"{self.server_url}/realms/{self.realm}{path}"

    @property
    def openid_configuration_url(self) -> str:
        """The realm's OpenID Connect discovery document."""
        return self._realm_url("/.well-known/openid-configuration")

    @property
    def token_introspection_url(self) -> str:
        """The realm's token introspection endpoint."""
        return self._realm_url("/protocol/openid-connect/token/introspect")

    @property
    def revocation_url(self) -> str:
        """The realm's token revocation endpoint (RFC 7009)."""
        return self._realm_url("/protocol/openid-connect/revoke")

    @property
    def userinfo_url(self) -> str:
        """The realm's OpenID Connect user information endpoint."""
        return self._realm_url("/protocol/openid-connect/userinfo")

    @property
    def token_url(self) -> str:
        """The realm's token endpoint."""
        return self._realm_url("/protocol/openid-connect/token")

    @property
    def admin_api_url(self) -> str:
        """The base of the realm's Admin REST API."""
        return f"{self.server_url}/admin/realms/{self.realm}"

    @classmethod
    def from_env(
        cls,
        server_url: str = _DEFAULT_SERVER_URL,
        realm: str = _DEFAULT_REALM,
        client_id: str = "",
        client_secret: str | None = None,
        admin_username: str | None = None,
        admin_password: str | None = None,
        timeout: int = _DEFAULT_TIMEOUT,
        verify_ssl: bool = True,
        default_organization_id: str | None = None,
        accepted_client_ids: list[str] | None = None,
        max_listed_users: int = MAX_LISTED,
    ) -> Self:
        """A configuration from these values alone; no environment variable is read."""
        return cls(
            server_url=server_url,
            realm=realm,
            client_id=client_id,
            client_secret=client_secret,
            admin_username=admin_username,
            admin_password=admin_password,
            timeout=timeout,
            verify_ssl=verify_ssl,
            default_organization_id=default_organization_id,
            accepted_client_ids=list(accepted_client_ids or []),
            max_listed_users=max_listed_users,
        )
