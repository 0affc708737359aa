"""The JSON shapes exchanged with Keycloak, named key by key.

They document the boundary only: payloads stay the JSON objects received or built, every key
is optional, undeclared keys are kept, and nothing checks a payload against its shape.
"""

from __future__ import annotations

from typing import TypedDict

__all__ = [
    "KeycloakAdminUserResponse",
    "KeycloakClientCreateRequest",
    "KeycloakClientUpdateRequest",
    "KeycloakIntrospectionResponse",
    "KeycloakRealmAccess",
    "KeycloakRoleResponse",
    "KeycloakUserInfoResponse",
]


class KeycloakRealmAccess(TypedDict, total=False):
    """The "realm_access" claim: the realm roles of a token's subject."""

    roles: list[str]


class KeycloakUserInfoResponse(TypedDict, total=False):
    """The answer of the OpenID Connect user information endpoint."""

    sub: str
    email: str
    preferred_username: str
    name: str
    given_name: str
    family_name: str
    picture: str
    email_verified: bool
    realm_access: KeycloakRealmAccess
    roles: list[str]
    organization_id: str


class KeycloakIntrospectionResponse(KeycloakUserInfoResponse, total=False):
    """The introspection answer for an active access token: the user's claims, then these."""

    client_id: str
    scope: str


class KeycloakAdminUserResponse(TypedDict, total=False):
    """A user representation of the Admin REST API."""

    id: str
    email: str
    username: str
    firstName: str
    lastName: str
    enabled: bool
    emailVerified: bool
    createdTimestamp: int
    attributes: dict[str, list[str]]


class KeycloakRoleResponse(TypedDict, total=False):
    """A realm role representation of the Admin REST API."""

    id: str
    name: str
    description: str


class KeycloakClientCreateRequest(TypedDict, total=False):
    """The body of a client creation request; client attributes hold one string each."""

    clientId: str
    name: str
    enabled: bool
    publicClient: bool
    serviceAccountsEnabled: bool
    attributes: dict[str, str]


class KeycloakClientUpdateRequest(TypedDict, total=False):
    """The body of a client update request."""

    name: str
    enabled: bool
    attributes: dict[str, str]
