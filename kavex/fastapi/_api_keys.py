"""The API key dependencies and the scope and tier guards, over the module-level
configuration; ``presented_api_key`` also serves the DPoP-aware key dependency."""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from fastapi import Header
from fastapi.requests import HTTPConnection

from kavex.core.authorization_header import API_KEY_HEADER
from kavex.core.challenges import ApiKeyAuthenticationError
from kavex.core.exceptions import AuthenticationError, ConfigurationError, PermissionDeniedError
from kavex.core.missing_slot import missing_slot
from kavex.core.organization_bounds import api_key_organization_refusal
from kavex.core.request_checks import api_key_identity
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier
from kavex.fastapi._configuration import (
    _Dependency,
    audit_permission_denied,
    get_default_organization_id,
    get_iam_gateway,
    resolve_organization,
)
from kavex.fastapi.session_check import NO_REQUEST, credential_header

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway

_ERR_MISSING_API_KEY = "Missing or invalid X-API-Key header"
_ERR_INVALID_API_KEY = "Invalid or expired API key"
_ERR_KEY_NEEDS_PROOF = (
    "This API key is bound to a client key and needs a DPoP proof; call a route that "
    "checks proofs of possession"
)


def _extract_api_key_from_header(x_api_key: str | None) -> str | None:
    """The header value unchanged, or None when it is absent or blank."""
    if x_api_key is None or not x_api_key.strip():
        return None
    return x_api_key


def presented_api_key(
    gateway: IAMGateway, request: HTTPConnection | None, x_api_key: str | None
) -> str:
    """The request's one key, for the gateway's API key provider; a gateway without the
    provider is said first, whatever the header holds."""
    if gateway.api_key_provider is None:
        raise ConfigurationError(missing_slot("api_key_provider", "validating API keys").message)
    presented = credential_header(request, API_KEY_HEADER, x_api_key, ApiKeyAuthenticationError)
    key = _extract_api_key_from_header(presented)
    if key is None:
        raise ApiKeyAuthenticationError(_ERR_MISSING_API_KEY)
    return key


async def get_api_key_identity(
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    *,
    request: HTTPConnection = NO_REQUEST,
) -> ApiKeyIdentity:
    """The identity of the request's API key. This dependency carries no proof of
    possession, so a key bound to a client key is refused here.

    FastAPI hands ``request`` the request, or a WebSocket route's connection, whose lines of
    the header are counted: a header sent more than once is refused on either."""
    gateway = get_iam_gateway()
    key = presented_api_key(gateway, request, x_api_key)
    identity = await api_key_identity(gateway, key)
    if identity is None:
        raise ApiKeyAuthenticationError(_ERR_INVALID_API_KEY)
    if identity.requires_proof:
        raise ApiKeyAuthenticationError(_ERR_KEY_NEEDS_PROOF)
    return identity


async def get_api_key_identity_optional(
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    *,
    request: HTTPConnection = NO_REQUEST,
) -> ApiKeyIdentity | None:
    """The identity of the request's API key, or None where no key is admitted; an outage is still
    raised (503)."""
    try:
        return await get_api_key_identity(x_api_key, request=request)
    except (AuthenticationError, ConfigurationError):
        return None


def _api_key_actor(identity: ApiKeyIdentity) -> str:
    """The owning user, else "api_key:" and the key id, so a key id never passes for a user."""
    user_id = getattr(identity, "user_id", None)
    if user_id:
        return str(user_id)
    key_id = getattr(identity, "api_key_id", None)
    return f"api_key:{key_id or 'unknown'}"


def _api_key_org(identity: ApiKeyIdentity) -> str | None:
    return getattr(identity, "organization_id", None)


def _audit_key_denial(identity: ApiKeyIdentity, requirement: str) -> None:
    audit_permission_denied(_api_key_actor(identity), requirement, _api_key_org(identity))


def _validate_api_key_scopes(
    identity: ApiKeyIdentity, scopes: list[str], require_all: bool
) -> None:
    if require_all:
        for scope in scopes:
            if not identity.has_scope(scope):
                raise PermissionDeniedError(f"API key scope '{scope}' required", permission=scope)
        return
    if not identity.has_any_scope(scopes):
        raise PermissionDeniedError(f"API key must have at least one of scopes: {scopes}")


def _validate_api_key_tier(identity: ApiKeyIdentity, tiers: list[ApiKeyTier]) -> None:
    if identity.tier not in tiers:
        allowed = [tier.value for tier in tiers]
        raise PermissionDeniedError(
            f"API key tier must be one of {allowed}, got '{identity.tier.value}'"
        )


def _refuse_key_of_another_organization(
    identity: ApiKeyIdentity, organization_id: str | None
) -> None:
    """A key serves only the request's organisation (the explicit one, else the default)."""
    requested = resolve_organization(organization_id, get_default_organization_id())
    denial = api_key_organization_refusal(_api_key_org(identity), requested)
    if denial is not None:
        _audit_key_denial(identity, f"organization:{requested}")
        raise PermissionDeniedError(denial)


def _key_guard(check: Callable[[ApiKeyIdentity], Any]) -> _Dependency:
    """A new guard that authenticates the request's API key, holds it to the request's
    organisation and answers ``check`` of it."""

    async def dependency(
        x_api_key: str | None = Header(default=None, alias="X-API-Key"),
        organization_id: str | None = None,
        *,
        request: HTTPConnection = NO_REQUEST,
    ) -> Any:
        identity = await get_api_key_identity(x_api_key, request=request)
        _refuse_key_of_another_organization(identity, organization_id)
        return check(identity)

    return dependency


def require_api_key_scope(scope: str) -> _Dependency:
    """A guard that admits an API key holding ``scope`` (403 otherwise)."""

    def check(identity: ApiKeyIdentity) -> None:
        if not identity.has_scope(scope):
            _audit_key_denial(identity, f"scope:{scope}")
            raise PermissionDeniedError(f"API key scope '{scope}' required", permission=scope)

    return _key_guard(check)


def require_any_api_key_scope(*scopes: str) -> _Dependency:
    """A guard that admits an API key holding one of ``scopes`` (403 otherwise)."""

    def check(identity: ApiKeyIdentity) -> None:
        if not identity.has_any_scope(list(scopes)):
            _audit_key_denial(identity, f"scope:any({'|'.join(scopes)})")
            raise PermissionDeniedError(f"One of API key scopes {scopes} required")

    return _key_guard(check)


def _single_tier_guard(tier: ApiKeyTier, scopes: list[str] | None, audited: bool) -> _Dependency:
    """Keys of exactly ``tier`` holding every scope of ``scopes``; tiers form no hierarchy."""

    def check(identity: ApiKeyIdentity) -> ApiKeyIdentity:
        if identity.tier != tier:
            if audited:
                _audit_key_denial(identity, f"tier:{tier.value}")
            raise PermissionDeniedError(
                f"API key tier '{tier.value}' required, got '{identity.tier.value}'"
            )
        if scopes:
            _validate_api_key_scopes(identity, scopes, require_all=True)
        return identity

    return _key_guard(check)


def _tiers_and_scopes_guard(
    tiers: list[ApiKeyTier] | None,
    scopes: list[str] | None,
    require_all_scopes: bool,
    every_tier_when_empty: bool,
) -> _Dependency:
    def check(identity: ApiKeyIdentity) -> ApiKeyIdentity:
        if tiers or not every_tier_when_empty:
            _validate_api_key_tier(identity, list(tiers or ()))
        if scopes:
            _validate_api_key_scopes(identity, scopes, require_all_scopes)
        return identity

    return _key_guard(check)


def require_api_key_tier(tier: ApiKeyTier) -> _Dependency:
    """A guard that admits an API key of ``tier`` (403 otherwise)."""
    return _single_tier_guard(tier, None, audited=True)


def require_api_key_tiers(*tiers: ApiKeyTier) -> _Dependency:
    """A guard that admits an API key of one of ``tiers`` (403 otherwise)."""
    return _tiers_and_scopes_guard(list(tiers), None, True, every_tier_when_empty=False)


def require_platform_key() -> _Dependency:
    """A guard that admits a platform key."""
    return require_api_key_tier(ApiKeyTier.PLATFORM)


def require_organization_key(scopes: list[str] | None = None) -> _Dependency:
    """A guard that admits an organisation key holding every one of ``scopes``."""
    return _single_tier_guard(ApiKeyTier.ORGANIZATION, scopes, audited=False)


def require_personal_key(scopes: list[str] | None = None) -> _Dependency:
    """A guard that admits a personal key holding every one of ``scopes``."""
    return _single_tier_guard(ApiKeyTier.PERSONAL, scopes, audited=False)


def require_api_key(
    tiers: list[ApiKeyTier] | None = None,
    scopes: list[str] | None = None,
    require_all_scopes: bool = True,
) -> _Dependency:
    """Keys of an allowed tier (any tier when ``tiers`` is empty) holding all, or with
    ``require_all_scopes`` false at least one, of ``scopes`` (none checked when empty)."""
    return _tiers_and_scopes_guard(tiers, scopes, require_all_scopes, every_tier_when_empty=True)


def _deprecated(name: str, replacement: str) -> None:
    # Level 3: past this helper and the alias, at the line that called the alias.
    warnings.warn(
        f"{name} is deprecated, use {replacement} instead", DeprecationWarning, stacklevel=3
    )


def require_master_key(scopes: list[str] | None = None) -> _Dependency:
    """Deprecated: a platform-tier guard that also requires ``scopes``."""
    _deprecated("require_master_key", "require_platform_key")
    return _single_tier_guard(ApiKeyTier.PLATFORM, scopes, audited=True)


def require_client_key(scopes: list[str] | None = None) -> _Dependency:
    """Deprecated: ``require_organization_key``, under its former name."""
    _deprecated("require_client_key", "require_organization_key")
    return require_organization_key(scopes)


def require_user_key(scopes: list[str] | None = None) -> _Dependency:
    """Deprecated: ``require_personal_key``, under its former name."""
    _deprecated("require_user_key", "require_personal_key")
    return require_personal_key(scopes)


def require_service_key(scopes: list[str] | None = None) -> _Dependency:
    """Deprecated: ``require_organization_key``, under its former name."""
    _deprecated("require_service_key", "require_organization_key")
    return require_organization_key(scopes)
