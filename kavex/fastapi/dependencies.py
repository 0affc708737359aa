"""FastAPI dependencies and guards over an ``IAMGateway``.

Two independent configurations: the module-level one registered with ``set_iam_gateway``
(read by the module-level dependencies and factories), and the application state's
``iam_gateway`` and ``default_organization_id`` (read by ``IAMDependencies`` and the DPoP
dependencies). Credentials come from request headers only, never from cookies, so the guards
carry no CSRF defence; an application that authenticates by cookie must add its own.

Dependencies refuse by raising the library's exceptions; ``add_exception_handlers`` turns them
into 401, 403, 429 and 500 answers, and a provider that cannot be reached into 503. The user dependencies and guards of one request share one
session check (see ``kavex.fastapi.session_check``).
"""

from __future__ import annotations

import logging
import warnings
from collections.abc import Awaitable, Callable, Coroutine
from typing import TYPE_CHECKING, Any

from fastapi import Header, Request

from kavex.core.authorization_header import API_KEY_HEADER, DELEGATION_TOKEN_HEADER
from kavex.core.denial_audit import record_permission_denied
from kavex.core.exceptions import AuthenticationError, ConfigurationError, PermissionDeniedError
from kavex.core.organization_bounds import (
    api_key_organization_refusal,
    delegation_organization_refusal,
)
from kavex.core.refusal_reasons import public_reason
from kavex.core.request_checks import agent_key
from kavex.core.roles.standard import StandardRole
from kavex.core.scope_utils import is_permitted
from kavex.core.types.agent import AgentIdentity
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier
from kavex.core.types.delegation import ConstraintValue, DelegationChain, DelegationToken
from kavex.core.types.user import User
from kavex.core.unavailability import outage_named_by
from kavex.fastapi.session_check import (
    NO_REQUEST,
    _extract_dpop_token_from_header,
    authenticate_request,
    credential_header,
    holds_permission,
    once_per_request,
    validated_delegation,
)

if TYPE_CHECKING:
    from kavex.core.gateway import IAMGateway

logger = logging.getLogger(__name__)

_gateway_instance: IAMGateway | None = None
_default_organization_id: str | None = None

_NO_DELEGATION_TOKEN_MSG = "No delegation token provided (X-Delegation-Token header)"

_ERR_NO_GATEWAY = "IAMGateway not configured. Call set_iam_gateway() during app startup."
_ERR_NO_STATE_GATEWAY = (
    "IAMGateway not configured in app.state. Set app.state.iam_gateway during startup."
)
_ERR_NO_ORGANIZATION = (
    "organization_id is required. Either pass it explicitly or configure a "
    "default_organization_id when calling set_iam_gateway()."
)
_ERR_NO_STATE_ORGANIZATION = (
    "organization_id is required. Pass it explicitly or configure "
    "app.state.default_organization_id during startup."
)
_ERR_NO_API_KEY_PROVIDER = "API key provider is not configured"
_ERR_MISSING_API_KEY = "Missing or invalid X-API-Key header"
_ERR_INVALID_API_KEY = "Invalid or expired API key"
_ERR_KEY_NEEDS_PROOF = (
    "This API key is bound to a client key and needs a DPoP proof; call a route that "
    "checks proofs of possession"
)

_Dependency = Callable[..., Coroutine[Any, Any, Any]]


# Configuration


def set_iam_gateway(gateway: IAMGateway, default_organization_id: str | None = None) -> None:
    """Register the module-level gateway and default organisation (both replaced)."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = gateway
    _default_organization_id = default_organization_id


def get_iam_gateway() -> IAMGateway:
    if _gateway_instance is None:
        raise ConfigurationError(_ERR_NO_GATEWAY)
    return _gateway_instance


def get_default_organization_id() -> str | None:
    return _default_organization_id


def reset_global_state() -> None:
    """Forget the module-level configuration (for isolation between tests)."""
    global _gateway_instance, _default_organization_id
    _gateway_instance = None
    _default_organization_id = None


def _resolve_organization_id(organization_id: str | None) -> str:
    """The explicit organisation (an empty one included), else the registered default."""
    if organization_id is not None:
        return organization_id
    if _default_organization_id is not None:
        return _default_organization_id
    raise ConfigurationError(_ERR_NO_ORGANIZATION)


def _extract_token_from_header(authorization: str | None) -> str | None:
    """The token of a Bearer or DPoP ``Authorization`` value, else None."""
    return _extract_dpop_token_from_header(authorization)


def get_gateway_from_request(request: Request) -> IAMGateway:
    gateway: IAMGateway | None = getattr(request.app.state, "iam_gateway", None)
    if gateway is None:
        raise ConfigurationError(_ERR_NO_STATE_GATEWAY)
    return gateway


def get_org_id_from_request(request: Request) -> str | None:
    organization: str | None = getattr(request.app.state, "default_organization_id", None)
    return organization


def _request_organization_id(request: Request, organization_id: str | None) -> str:
    """The explicit organisation (an empty one included, which holds nobody), else the
    application state's default."""
    resolved = organization_id if organization_id is not None else get_org_id_from_request(request)
    if resolved is None:
        raise ConfigurationError(_ERR_NO_STATE_ORGANIZATION)
    return resolved


# Users


async def get_current_user(
    authorization: str | None = Header(default=None),
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> User:
    """The user of the request's session, over the module-level configuration."""
    return await _authenticated(authorization, organization_id, request, with_permissions=False)


async def _authenticated(
    authorization: str | None,
    organization_id: str | None,
    request: Request | None,
    with_permissions: bool,
) -> User:
    gateway = get_iam_gateway()  # a missing gateway is said before a missing organisation
    organization = _resolve_organization_id(organization_id)
    return await authenticate_request(
        gateway, authorization, organization, request, with_permissions
    )


async def get_current_user_optional(
    authorization: str | None = Header(default=None),
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> User | None:
    try:
        return await get_current_user(authorization, organization_id, request=request)
    except (AuthenticationError, ConfigurationError):
        return None


# Permissions and roles


def _audit_permission_denied(
    user_id: str, permission: str, organization_id: str | None = None
) -> None:
    """Record a permission-denied event through the module-level gateway, best effort: a
    failure here never turns the denial into another answer."""
    record_permission_denied(get_iam_gateway, logger, user_id, permission, organization_id)


def _permission_refused(permission: str) -> PermissionDeniedError:
    return PermissionDeniedError(f"Permission '{permission}' required", permission=permission)


def _audit_user_denial(user: User, requirement: str, organization_id: str | None) -> None:
    _audit_permission_denied(user.id, requirement, _resolve_organization_id(organization_id))


def _user_guard(
    check: Callable[[User, str | None, Request | None], Awaitable[None]],
    with_permissions: bool = False,
) -> _Dependency:
    """A new guard that authenticates the request (reading the user's permission names with
    the session when ``with_permissions``), then runs ``check`` on the user, the request's
    ``organization_id`` and the request."""

    async def dependency(
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
        *,
        request: Request = NO_REQUEST,
    ) -> None:
        user = await _authenticated(authorization, organization_id, request, with_permissions)
        await check(user, organization_id, request)

    return dependency


def _role_guard(admits: Callable[[User], bool], requirement: str, message: str) -> _Dependency:
    async def check(user: User, organization_id: str | None, request: Request | None) -> None:
        if not admits(user):
            _audit_user_denial(user, requirement, organization_id)
            raise PermissionDeniedError(message)

    return _user_guard(check)


def require_permission(permission: str) -> _Dependency:
    return require_all_permissions(permission)


def require_all_permissions(*permissions: str) -> _Dependency:
    async def check(user: User, organization_id: str | None, request: Request | None) -> None:
        gateway = get_iam_gateway()
        organization = _resolve_organization_id(organization_id)
        for permission in permissions:
            if not await holds_permission(request, gateway, user, permission, organization):
                _audit_permission_denied(user.id, permission, organization)
                raise _permission_refused(permission)

    return _user_guard(check, with_permissions=True)


def require_role(role: str) -> _Dependency:
    return _role_guard(lambda user: user.has_role(role), f"role:{role}", f"Role '{role}' required")


def require_any_role(*roles: str) -> _Dependency:
    return _role_guard(
        lambda user: any(user.has_role(role) for role in roles),
        f"role:any({'|'.join(roles)})",
        f"One of roles {roles} required",
    )


# Standard roles


def require_standard_role(role: StandardRole, respect_hierarchy: bool = True) -> _Dependency:
    return _role_guard(
        lambda user: user.has_standard_role(role, respect_hierarchy=respect_hierarchy),
        f"role:{role.value}",
        f"Standard role '{role.value}' required",
    )


def require_org_admin() -> _Dependency:
    return require_standard_role(StandardRole.ORG_ADMIN)


def require_org_member() -> _Dependency:
    return require_standard_role(StandardRole.ORG_MEMBER)


def require_platform_admin() -> _Dependency:
    return require_standard_role(StandardRole.PLATFORM_ADMIN)


# API keys


def _extract_api_key_from_header(x_api_key: str | None) -> str | None:
    """The header value unchanged, or None when it is absent or blank."""
    if x_api_key is None or not x_api_key.strip():
        return None
    return x_api_key


async def get_api_key_identity(
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    *,
    request: Request = NO_REQUEST,
) -> ApiKeyIdentity:
    """The identity of the request's API key. This dependency carries no proof of
    possession, so a key bound to a client key is refused here."""
    gateway = get_iam_gateway()
    if gateway.api_key_provider is None:
        raise ConfigurationError(_ERR_NO_API_KEY_PROVIDER)
    key = _extract_api_key_from_header(credential_header(request, API_KEY_HEADER, x_api_key))
    if key is None:
        raise AuthenticationError(_ERR_MISSING_API_KEY)
    provider = gateway.api_key_provider
    identity = await outage_named_by("api_key_provider", provider.validate_api_key(key))
    if identity is None:
        raise AuthenticationError(_ERR_INVALID_API_KEY)
    if identity.requires_proof:
        raise AuthenticationError(_ERR_KEY_NEEDS_PROOF)
    return identity


async def get_api_key_identity_optional(
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    *,
    request: Request = NO_REQUEST,
) -> ApiKeyIdentity | None:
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
    _audit_permission_denied(_api_key_actor(identity), requirement, _api_key_org(identity))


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


def _request_organization(organization_id: str | None) -> str | None:
    """The organisation a request names: its explicit one (an empty one included), else the
    registered default; None without either."""
    return organization_id if organization_id is not None else _default_organization_id


def _refuse_key_of_another_organization(
    identity: ApiKeyIdentity, organization_id: str | None
) -> None:
    """A key serves only the request's organisation (the explicit one, else the default)."""
    requested = _request_organization(organization_id)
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
        request: Request = NO_REQUEST,
    ) -> Any:
        identity = await get_api_key_identity(x_api_key, request=request)
        _refuse_key_of_another_organization(identity, organization_id)
        return check(identity)

    return dependency


def require_api_key_scope(scope: str) -> _Dependency:
    def check(identity: ApiKeyIdentity) -> None:
        if not identity.has_scope(scope):
            _audit_key_denial(identity, f"scope:{scope}")
            raise PermissionDeniedError(f"API key scope '{scope}' required", permission=scope)

    return _key_guard(check)


def require_any_api_key_scope(*scopes: str) -> _Dependency:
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
    return _single_tier_guard(tier, None, audited=True)


def require_api_key_tiers(*tiers: ApiKeyTier) -> _Dependency:
    return _tiers_and_scopes_guard(list(tiers), None, True, every_tier_when_empty=False)


def require_platform_key() -> _Dependency:
    return require_api_key_tier(ApiKeyTier.PLATFORM)


def require_organization_key(scopes: list[str] | None = None) -> _Dependency:
    return _single_tier_guard(ApiKeyTier.ORGANIZATION, scopes, audited=False)


def require_personal_key(scopes: list[str] | None = None) -> _Dependency:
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
    _deprecated("require_client_key", "require_organization_key")
    return require_organization_key(scopes)


def require_user_key(scopes: list[str] | None = None) -> _Dependency:
    _deprecated("require_user_key", "require_personal_key")
    return require_personal_key(scopes)


def require_service_key(scopes: list[str] | None = None) -> _Dependency:
    _deprecated("require_service_key", "require_organization_key")
    return require_organization_key(scopes)


# Agents and delegation


async def _validated_delegation(
    x_delegation_token: str | None, request: Request | None, organization_id: str | None
) -> tuple[IAMGateway, DelegationToken]:
    """The checked delegation token, held to the request's organisation (the explicit one,
    else the default); the guards and dependencies of one request share one check (a check
    costs agent look-ups)."""
    gateway = get_iam_gateway()
    x_delegation_token = credential_header(request, DELEGATION_TOKEN_HEADER, x_delegation_token)
    # Only absence is missing: an empty value goes to the gateway and is refused there.
    if x_delegation_token is None:
        raise AuthenticationError(_NO_DELEGATION_TOKEN_MSG)
    result = await validated_delegation(request, gateway, x_delegation_token)
    if result.is_err:
        raise AuthenticationError(public_reason(result.error, logger))
    token = result.value
    requested = _request_organization(organization_id)
    chain_organization = token.chain.organization_id
    denial = delegation_organization_refusal(chain_organization, requested)
    if denial is not None:
        _audit_permission_denied(token.agent_id, f"organization:{requested}", chain_organization)
        raise PermissionDeniedError(denial)
    return gateway, token


async def get_delegation_token(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> DelegationToken:
    _, token = await _validated_delegation(x_delegation_token, request, organization_id)
    return token


async def get_delegation_chain(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> DelegationChain:
    token = await get_delegation_token(x_delegation_token, organization_id, request=request)
    return token.chain


async def get_current_agent(
    x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
    organization_id: str | None = None,
    *,
    request: Request = NO_REQUEST,
) -> AgentIdentity:
    gateway, token = await _validated_delegation(x_delegation_token, request, organization_id)
    provider = gateway.agent_provider
    if provider is None:
        raise AuthenticationError("No agent provider configured")
    # The record the token's check read on this request, else a look-up of its own.
    agent = await once_per_request(
        request,
        gateway,
        agent_key(token.agent_id),
        lambda: outage_named_by("agent_provider", provider.get_agent(token.agent_id)),
    )
    if agent is None:
        raise AuthenticationError(f"Agent '{token.agent_id}' not found")
    if not agent.is_active:
        raise AuthenticationError(f"Agent '{token.agent_id}' is {agent.status.value}")
    return agent


def _delegation_guard(check: Callable[[DelegationToken], Any]) -> _Dependency:
    """A new guard that validates the request's delegation token, holds it to the request's
    organisation and answers ``check`` of it."""

    async def _dependency(
        x_delegation_token: str | None = Header(default=None, alias="X-Delegation-Token"),
        organization_id: str | None = None,
        *,
        request: Request = NO_REQUEST,
    ) -> Any:
        _, token = await _validated_delegation(x_delegation_token, request, organization_id)
        return check(token)

    return _dependency


def require_agent_scope(scope: str) -> _Dependency:
    def check(token: DelegationToken) -> None:
        effective = token.chain.effective_scopes()
        if is_permitted(effective, scope):
            return
        # A chain without links has no leaf to name; the token's agent is the actor then.
        links = token.chain.links
        actor = links[-1].principal_id if links else token.agent_id
        _audit_permission_denied(actor, f"scope:{scope}")
        raise PermissionDeniedError(
            f"Agent scope '{scope}' required. Effective scopes: {effective}", permission=scope
        )

    return _delegation_guard(check)


def require_delegation_chain() -> _Dependency:
    return _delegation_guard(lambda token: token.chain)


def require_resource_constraint(key: str, expected_value: ConstraintValue) -> _Dependency:
    def check(token: DelegationToken) -> None:
        constraints = token.scope.resource_constraints
        if key not in constraints:
            raise PermissionDeniedError(
                f"Resource constraint '{key}' required but not present in delegation token.",
                permission=f"constraint:{key}",
            )
        actual = constraints[key]
        if actual != expected_value:
            raise PermissionDeniedError(
                f"Resource constraint '{key}' mismatch: expected '{expected_value}', "
                f"got '{actual}'.",
                permission=f"constraint:{key}",
            )

    return _delegation_guard(check)


# The application-state configuration


class IAMDependencies:
    """Dependencies over ``app.state.iam_gateway`` and ``app.state.default_organization_id``;
    stateless, so one instance serves every route. Refusals here are not audited."""

    async def get_current_user(
        self,
        request: Request,
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> User:
        return await self._authenticated(request, authorization, organization_id, False)

    async def _authenticated(
        self,
        request: Request,
        authorization: str | None,
        organization_id: str | None,
        with_permissions: bool,
    ) -> User:
        gateway = get_gateway_from_request(request)
        organization = _request_organization_id(request, organization_id)
        return await authenticate_request(
            gateway, authorization, organization, request, with_permissions
        )

    async def get_current_user_optional(
        self,
        request: Request,
        authorization: str | None = Header(default=None),
        organization_id: str | None = None,
    ) -> User | None:
        try:
            return await self.get_current_user(request, authorization, organization_id)
        except (AuthenticationError, ConfigurationError):
            return None

    def _guard(
        self,
        check: Callable[[Request, User, str | None], Awaitable[None]],
        with_permissions: bool = False,
    ) -> _Dependency:
        async def dependency(
            request: Request,
            authorization: str | None = Header(default=None),
            organization_id: str | None = None,
        ) -> None:
            user = await self._authenticated(
                request, authorization, organization_id, with_permissions
            )
            await check(request, user, organization_id)

        return dependency

    def require_permission(self, permission: str) -> _Dependency:
        async def check(request: Request, user: User, organization_id: str | None) -> None:
            gateway = get_gateway_from_request(request)
            organization = _request_organization_id(request, organization_id)
            if not await holds_permission(request, gateway, user, permission, organization):
                raise _permission_refused(permission)

        return self._guard(check, with_permissions=True)

    def require_role(self, role: str) -> _Dependency:
        async def check(request: Request, user: User, organization_id: str | None) -> None:
            if not user.has_role(role):
                raise PermissionDeniedError(f"Role '{role}' required")

        return self._guard(check)
