"""Delegation tokens and principal tokens: signing, checking, and scope attenuation.

Provider-agnostic, so that every agent provider issues and reads the same token. A delegation
token is an HS256 JWT whose claims carry the whole chain, the granted scope and the task; its
"act" claim nests the earlier principals as in OAuth 2.0 Token Exchange (RFC 8693).
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime, timezone
from typing import Any

import jwt

from kavex.core.constraint_validators import ResourceConstraintValidator
from kavex.core.scope_subset import scope_within
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "OIDC_PROFILE_CLAIMS",
    "build_act_claim",
    "decode_delegation_jwt",
    "decode_principal_token",
    "encode_delegation_jwt",
    "extract_profile_from_claims",
    "mint_principal_jwt",
    "parse_chain_from_claims",
    "parse_scope_from_claims",
    "validate_scope_attenuation",
]

_ALGORITHM = "HS256"
_ISSUER = "kavex"
_AUDIENCE = "kavex"

OIDC_PROFILE_CLAIMS: frozenset[str] = frozenset(
    {
        "name",
        "given_name",
        "family_name",
        "nickname",
        "preferred_username",
        "email",
        "email_verified",
        "picture",
        "locale",
        "zoneinfo",
    }
)

# Claims a caller may never set through extra claims: those of a delegation token, and those
# that would make a minted token read as a session token or a key-bound token.
_RESERVED_JWT_CLAIMS: frozenset[str] = frozenset(
    {
        "sub",
        "iss",
        "aud",
        "iat",
        "exp",
        "delegation_chain",
        "act",
        "task_id",
        "task_purpose",
        "data_sensitivity",
        "scope",
        "resource_constraints",
        "max_actions",
        "jti",
        "type",
        "org_id",
        "cnf",
        "nbf",
    }
)

_PRINCIPAL_TOKEN_HINT = (
    "Expected a signed JWT: either a user session token (for the first delegation in a chain) "
    "or an existing delegation token (for sub-delegation). Raw user ids, API keys, or empty "
    "strings are not valid principal tokens."
)

_Claims = DelegationJWTPayload | Mapping[str, Any]


def _whole_seconds(moment: datetime) -> int:
    return int(moment.timestamp())


def _verify(token: str, secret_key: str, audience: str | None) -> dict[str, Any]:
    """Check signature, algorithm and times; a token without "exp" would never expire."""
    return jwt.decode(
        token,
        secret_key,
        algorithms=[_ALGORITHM],
        audience=audience,
        options={"require": ["exp"], "verify_aud": audience is not None},
    )


def build_act_claim(chain: DelegationChain) -> dict[str, Any]:
    """The nested actor claim: every principal before the acting agent, the root innermost."""
    links = chain.links
    if len(links) < 2:
        return {}
    act: dict[str, Any] = {"sub": links[0].principal_id}
    for link in links[1:-1]:
        act = {"sub": link.principal_id, "act": act}
    return act


def _link_claim(link: DelegationLink) -> dict[str, Any]:
    entry: dict[str, Any] = {
        "principal_id": link.principal_id,
        "principal_type": link.principal_type.value,
        "delegated_at": link.delegated_at.isoformat(),
        "scopes": link.scope.scopes,
    }
    if link.profile is not None:
        entry["profile"] = link.profile
    return entry


def encode_delegation_jwt(
    chain: DelegationChain,
    scope: DelegationScope,
    task_id: str,
    task_purpose: str,
    data_sensitivity: str,
    agent_id: str,
    secret_key: str,
    expires_at: datetime,
) -> str:
    """Sign a delegation token; depth, expiry and attenuation are the caller's checks."""
    now = datetime.now(timezone.utc)
    payload: dict[str, Any] = {
        "sub": agent_id,
        "iss": _ISSUER,
        "aud": _AUDIENCE,
        "iat": _whole_seconds(now),
        "exp": _whole_seconds(expires_at),
        "task_id": task_id,
        "task_purpose": task_purpose,
        "data_sensitivity": data_sensitivity,
        "scope": scope.scopes,
        "resource_constraints": scope.resource_constraints,
        "max_actions": scope.max_actions,
        "act": build_act_claim(chain),
        "delegation_chain": [_link_claim(link) for link in chain.links],
    }
    return jwt.encode(payload, secret_key, algorithm=_ALGORITHM)


def decode_delegation_jwt(token: str, secret_key: str) -> Result[dict[str, Any]]:
    """Verify a delegation token and return its claims; bad tokens become ``Result`` errors."""
    try:
        return Result.ok(_verify(token, secret_key, _AUDIENCE))
    except jwt.ExpiredSignatureError:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_EXPIRED, "Delegation token expired.")
    except jwt.InvalidTokenError as exc:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: {exc}"
        )


def parse_chain_from_claims(claims: _Claims) -> DelegationChain:
    """Rebuild the chain from verified claims; a malformed link raises."""
    links = [
        DelegationLink(
            principal_id=entry["principal_id"],
            principal_type=PrincipalType(entry["principal_type"]),
            delegated_at=datetime.fromisoformat(entry["delegated_at"]),
            scope=DelegationScope(scopes=entry.get("scopes", [])),
            profile=entry.get("profile"),
        )
        for entry in claims.get("delegation_chain", [])
    ]
    return DelegationChain(links=links, task_id=claims.get("task_id", ""))


def parse_scope_from_claims(claims: _Claims) -> DelegationScope:
    """Rebuild the granted scope; its lifetime is not carried and takes the default."""
    return DelegationScope(
        scopes=claims.get("scope", []),
        resource_constraints=claims.get("resource_constraints", {}),
        max_actions=claims.get("max_actions"),
    )


def validate_scope_attenuation(
    parent_scope: DelegationScope,
    child_scope: DelegationScope,
    resource_constraint_validator: ResourceConstraintValidator | None = None,
) -> Result[None]:
    """Refuse a child scope that reaches further than its parent; fails closed on constraints."""
    parent_scopes = parent_scope.scopes
    denied = [scope for scope in child_scope.scopes if not scope_within(scope, parent_scopes)]
    if denied:
        return Result.err_from_code(
            ErrorCode.SCOPE_ESCALATION_DENIED,
            f"Scope escalation denied: {denied} not in parent scopes {parent_scopes}.",
            {"denied_scopes": sorted(denied), "parent_scopes": sorted(parent_scopes)},
        )

    parent_budget = parent_scope.max_actions
    child_budget = child_scope.max_actions
    if parent_budget is not None:
        if child_budget is None:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget required: parent has budget of {parent_budget} "
                "but child has no limit.",
            )
        if child_budget > parent_budget:
            return Result.err_from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                f"Action budget escalation: child {child_budget} > parent {parent_budget}.",
            )

    if parent_scope.resource_constraints:
        if resource_constraint_validator is None:
            return Result.err_from_code(
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
                "Parent has resource_constraints but no validator registered on IAMGateway. "
                "Register a resource_constraint_validator (e.g., identity_constraint_validator "
                "for strict pass-through) to enforce constraint attenuation.",
            )
        verdict = resource_constraint_validator(
            parent_scope.resource_constraints, child_scope.resource_constraints
        )
        if verdict.is_err:
            return verdict
    return Result.ok(None)


def extract_profile_from_claims(claims: Mapping[str, Any]) -> dict[str, Any] | None:
    """The OpenID Connect profile claims present, or None when there are none at all."""
    profile = {name: claims[name] for name in OIDC_PROFILE_CLAIMS if name in claims}
    return profile or None


def mint_principal_jwt(
    sub: str,
    secret_key: str,
    ttl_seconds: int = 60,
    extra_claims: Mapping[str, Any] | None = None,
) -> str:
    """Sign a short-lived principal token for ``sub``; reserved extra claims are dropped."""
    now = _whole_seconds(datetime.now(timezone.utc))
    payload = {
        name: value
        for name, value in (extra_claims or {}).items()
        if name not in _RESERVED_JWT_CLAIMS
    }
    payload.update(sub=sub, iat=now, exp=now + ttl_seconds)
    return jwt.encode(payload, secret_key, algorithm=_ALGORITHM)


def decode_principal_token(
    token: str, secret_key: str, principal_scope: DelegationScope | None = None
) -> Result[dict[str, Any]]:
    """Turn a user session token or a delegation token into the parent of the next delegation.

    The result maps "chain", "scope", "task_id" and "expires_at".
    """
    try:
        claims = _verify(token, secret_key, None)
    except jwt.ExpiredSignatureError:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_EXPIRED, "Principal token expired.")
    except jwt.DecodeError as exc:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            f"Invalid principal token ({exc}). {_PRINCIPAL_TOKEN_HINT}",
        )
    except jwt.InvalidTokenError as exc:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid token: {exc}")

    # The library has checked that "exp" converts to an integer.
    expires_at = datetime.fromtimestamp(int(claims["exp"]), timezone.utc)

    if "delegation_chain" in claims:
        issuer = claims.get("iss")
        if issuer != _ISSUER:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Invalid issuer for delegation token: expected '{_ISSUER}', got '{issuer}'.",
            )
        return Result.ok(
            {
                "chain": parse_chain_from_claims(claims),
                "scope": parse_scope_from_claims(claims),
                "task_id": claims.get("task_id"),
                "expires_at": expires_at,
            }
        )

    # An empty "sub" is not replaced by "user_id".
    user_id = claims["sub"] if "sub" in claims else claims.get("user_id")
    if not user_id:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID, "Principal token missing 'sub' claim."
        )
    # The library checks only "sub"; an application's token may carry a numeric "user_id".
    if not isinstance(user_id, str):
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: the principal identifier must be a string.",
        )
    scope = principal_scope if principal_scope is not None else DelegationScope(scopes=["*"])
    root = DelegationLink(
        principal_id=user_id,
        principal_type=PrincipalType.USER,
        delegated_at=datetime.now(timezone.utc),
        scope=scope,
        profile=extract_profile_from_claims(claims),
    )
    return Result.ok(
        {
            "chain": DelegationChain(links=[root], task_id=""),
            "scope": scope,
            "task_id": None,
            "expires_at": expires_at,
        }
    )
