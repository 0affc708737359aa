"""Principal tokens, from which a delegation starts: a user session token or a delegation
token turned into the parent chain and scope of the next delegation, and short-lived tokens
minted for callers whose own authentication produces no such JWT.
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pydantic

from kavex.core.delegation.tokens import (
    _ALGORITHM,
    _ISSUER,
    _first_problem,
    _root_user_claim,
    _time_claim_problem,
    _verify,
    _whole_seconds,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from kavex.core.exceptions import InvalidTokenError, ValidationError
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from kavex.core.types.expiry import expiry_claim
from kavex.core.types.json_value import json_value_problem
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "OIDC_PROFILE_CLAIMS",
    "decode_principal_token",
    "extract_profile_from_claims",
    "is_session_claims",
    "mint_principal_jwt",
]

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
        "root_sid",
        "root_user",
        "cnf",
        "nbf",
    }
)


# Subjects a minted principal token names a service or an integration by, not a user; the
# conventions of callers such as scheduled jobs ("service:nightly") and webhooks.
_SERVICE_PRINCIPAL_PREFIXES = ("service:", "integration:")


_PRINCIPAL_TOKEN_HINT = (
    "Expected a signed JWT: either a user session token (for the first delegation in a chain) "
    "or an existing delegation token (for sub-delegation). Raw user ids, API keys, or empty "
    "strings are not valid principal tokens."
)


# A principal token only has to live until the delegation made from it; a day is ample.
_MAX_PRINCIPAL_TTL_SECONDS = 24 * 3600


def _is_service_principal(sub: str) -> bool:
    """Whether a minted principal token's subject names a service or an integration (it
    begins "service:" or "integration:") rather than a user."""
    return sub.startswith(_SERVICE_PRINCIPAL_PREFIXES)


def is_session_claims(claims: Mapping[str, Any]) -> bool:
    """Whether the claims are a native session's access token (a minted principal token can
    carry neither ``type`` nor ``jti``)."""
    return claims.get("type") == "access" and "jti" in claims


def extract_profile_from_claims(claims: Mapping[str, Any]) -> dict[str, Any] | None:
    """The OpenID Connect profile claims present, or None when there are none at all."""
    profile = {name: claims[name] for name in OIDC_PROFILE_CLAIMS if name in claims}
    return profile or None


def _ttl_problem(ttl_seconds: Any) -> str | None:
    is_number = isinstance(ttl_seconds, (int, float)) and not isinstance(ttl_seconds, bool)
    # The range test also refuses NaN and infinity, which compare false or beyond.
    if is_number and 1 <= ttl_seconds <= _MAX_PRINCIPAL_TTL_SECONDS:
        return None
    return f"ttl_seconds must be a number of seconds from 1 to {_MAX_PRINCIPAL_TTL_SECONDS}"


def mint_principal_jwt(
    sub: str,
    secret_key: str,
    ttl_seconds: int = 60,
    extra_claims: Mapping[str, Any] | None = None,
    organization_id: str | None = None,
) -> str:
    """Sign a short-lived principal token for ``sub``; reserved extra claims are dropped.

    ``organization_id`` goes into the token as "org_id": a chain begun from it stays within
    that organisation, and a token without one delegates to no agent of an organisation.

    A subject that begins "service:" or "integration:" names a service or an integration;
    any other names a user, and the token says so ("root_user"): its chain then ends when
    that user is deleted, deactivated or no longer at home in the organisation.

    Raises ``ValidationError`` for a subject that is not text, a lifetime that is not a number
    of seconds from 1 to 86400 (a day), extra claims that are not a mapping of plain JSON
    values, or an organisation that is not non-empty text.
    """
    if not isinstance(sub, str):
        raise ValidationError("sub must be text: the identifier of the delegating principal")
    if organization_id is not None and (
        not isinstance(organization_id, str) or not organization_id
    ):
        raise ValidationError(
            "organization_id must be the non-empty id of the principal's organisation, or None"
        )
    problem = _ttl_problem(ttl_seconds)
    if problem is not None:
        raise ValidationError(problem)
    extra = {} if extra_claims is None else extra_claims
    problem = json_value_problem(dict(extra)) if isinstance(extra, Mapping) else "is not a mapping"
    if problem is not None:
        raise ValidationError(f"extra_claims {problem}; use plain JSON values under text names")
    now = datetime.now(timezone.utc)
    payload = {name: value for name, value in extra.items() if name not in _RESERVED_JWT_CLAIMS}
    payload.update(
        sub=sub,
        iat=_whole_seconds(now),
        exp=expiry_claim(now + timedelta(seconds=ttl_seconds)),
    )
    if organization_id is not None:
        payload["org_id"] = organization_id
    if not _is_service_principal(sub):
        payload["root_user"] = True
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
    problem = _time_claim_problem(claims)
    if problem is not None:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid token: {problem}")
    expires_at = datetime.fromtimestamp(int(claims["exp"]), timezone.utc)

    if "delegation_chain" in claims:
        issuer = claims.get("iss")
        if issuer != _ISSUER:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID,
                f"Invalid issuer for delegation token: expected '{_ISSUER}', got '{issuer}'.",
            )
        try:
            chain = parse_chain_from_claims(claims)
            scope = parse_scope_from_claims(claims)
        except InvalidTokenError as exc:
            return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, exc.message)
        return Result.ok(
            {
                "chain": chain,
                "scope": scope,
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
    organization_id = claims.get("org_id")
    if organization_id is not None and not (isinstance(organization_id, str) and organization_id):
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: the principal's organisation (org_id) must be non-empty text.",
        )
    session_id = claims["jti"] if is_session_claims(claims) else None
    if session_id is not None and not (isinstance(session_id, str) and session_id):
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: the session's id (jti) must be non-empty text.",
        )
    try:
        root_user = _root_user_claim(claims)
    except InvalidTokenError as exc:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, exc.message)
    scope = principal_scope if principal_scope is not None else DelegationScope(scopes=["*"])
    try:
        root = DelegationLink(
            principal_id=user_id,
            principal_type=PrincipalType.USER,
            delegated_at=datetime.now(timezone.utc),
            scope=scope,
            profile=extract_profile_from_claims(claims),
        )
    except pydantic.ValidationError as exc:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID,
            f"Invalid token: the profile claims cannot travel in a delegation chain "
            f"({_first_problem(exc)}).",
        )
    chain = DelegationChain(
        links=[root],
        task_id="",
        organization_id=organization_id,
        root_session_id=session_id,
        # A session is always a user's; a minted token says whether it is.
        root_user=root_user or session_id is not None,
    )
    return Result.ok(
        {
            "chain": chain,
            "scope": scope,
            "task_id": None,
            "expires_at": expires_at,
        }
    )
