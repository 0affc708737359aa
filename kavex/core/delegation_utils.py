"""Delegation tokens and principal tokens: signing, checking, and scope attenuation.

Provider-agnostic, so that every agent provider issues and reads the same token. A delegation
token is an HS256 JWT whose claims carry the whole chain, the granted scope and the task; its
"act" claim nests the earlier principals as in OAuth 2.0 Token Exchange (RFC 8693).
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pydantic

from kavex.core.constraint_validators import ResourceConstraintValidator
from kavex.core.exceptions import InvalidTokenError, ValidationError
from kavex.core.hmac_jwt import decode_hmac_jwt
from kavex.core.scope_subset import scopes_not_within
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from kavex.core.types.expiry import as_utc_if_naive, expiry_claim
from kavex.core.types.json_value import json_value_problem
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "OIDC_PROFILE_CLAIMS",
    "build_act_claim",
    "decode_delegation_jwt",
    "decode_principal_token",
    "encode_delegation_jwt",
    "extract_profile_from_claims",
    "is_session_claims",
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

_Claims = DelegationJWTPayload | Mapping[str, Any]

# A principal token only has to live until the delegation made from it; a day is ample.
_MAX_PRINCIPAL_TTL_SECONDS = 24 * 3600

# The POSIX seconds that a UTC datetime can hold: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.
_EARLIEST_SECONDS = -62135596800
_LATEST_SECONDS = 253402300799
_TIME_CLAIMS = ("exp", "iat", "nbf")

_LINK_MEMBERS = ("principal_id", "principal_type", "delegated_at")


def _whole_seconds(moment: datetime) -> int:
    """POSIX seconds with the fraction dropped: an issue time never lies in the future."""
    return int(as_utc_if_naive(moment).timestamp())


def _time_claim_problem(claims: Mapping[str, Any]) -> str | None:
    """Why a time claim present in verified claims cannot be read as a date, or None.

    The JWT library only checks that these convert to integers, so a text or a number far
    beyond the year 9999 would otherwise fail later, where the claim becomes a datetime.
    """
    for name in _TIME_CLAIMS:
        if name not in claims:
            continue
        value = claims[name]
        is_number = isinstance(value, (int, float)) and not isinstance(value, bool)
        if not is_number or not _EARLIEST_SECONDS <= value <= _LATEST_SECONDS:
            return (
                f'the "{name}" claim must be a number of POSIX seconds between the years 1 and 9999'
            )
    return None


def _first_problem(exc: pydantic.ValidationError) -> str:
    """Where and why a record refused a claim, without repeating the refused value."""
    first = exc.errors(include_input=False, include_url=False)[0]
    where = ".".join(str(part) for part in first["loc"])
    return f"{where}: {first['msg']}" if where else first["msg"]


def _malformed_claims(problem: str) -> InvalidTokenError:
    return InvalidTokenError(f"Invalid delegation token: {problem}.")


def _verify(token: str, secret_key: str, audience: str | None) -> dict[str, Any]:
    """Check signature, algorithm and times; a token without "exp" would never expire."""
    if isinstance(token, str) and not token.isascii():
        # The library would fail encoding text it cannot encode (a lone surrogate) as UTF-8.
        raise jwt.DecodeError("A compact JWT holds only ASCII characters")
    # Read in one pass, as PyJWT's decode would with these options: every agent's request
    # decodes its token.
    return decode_hmac_jwt(
        token,
        secret_key,
        [_ALGORITHM],
        ["exp"],
        audience=audience,
        verify_audience=audience is not None,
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
    if link.registered_at is not None:
        entry["registered_at"] = link.registered_at.isoformat()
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
        "exp": expiry_claim(expires_at),
        "task_id": task_id,
        "task_purpose": task_purpose,
        "data_sensitivity": data_sensitivity,
        "scope": scope.scopes,
        "resource_constraints": scope.resource_constraints,
        "max_actions": scope.max_actions,
        "act": build_act_claim(chain),
        "delegation_chain": [_link_claim(link) for link in chain.links],
    }
    if chain.organization_id is not None:
        payload["org_id"] = chain.organization_id
    if chain.root_session_id is not None:
        payload["root_sid"] = chain.root_session_id
    if chain.root_user:
        payload["root_user"] = True
    return jwt.encode(payload, secret_key, algorithm=_ALGORITHM)


def decode_delegation_jwt(token: str, secret_key: str) -> Result[dict[str, Any]]:
    """Verify a delegation token and return its claims; bad tokens become ``Result`` errors."""
    try:
        claims = _verify(token, secret_key, _AUDIENCE)
    except jwt.ExpiredSignatureError:
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_EXPIRED, "Delegation token expired.")
    except jwt.InvalidTokenError as exc:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: {exc}"
        )
    problem = _time_claim_problem(claims)
    if problem is not None:
        return Result.err_from_code(
            ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: {problem}"
        )
    return Result.ok(claims)


def _link_moment(position: int, entry: Mapping[str, Any], member: str) -> datetime:
    try:
        moment = datetime.fromisoformat(entry[member])
        # Kept with its own offset, but it must also exist in UTC (not so 0001-01-01 at +14:00).
        as_utc_if_naive(moment).astimezone(timezone.utc)
    except (TypeError, ValueError, OverflowError):
        raise _malformed_claims(
            f'"{member}" of delegation_chain entry {position} is not an ISO 8601 date-time '
            "within the years 1 to 9999"
        ) from None
    return moment


def _parse_link(position: int, entry: Any) -> DelegationLink:
    if not isinstance(entry, Mapping):
        raise _malformed_claims(f"delegation_chain entry {position} is not an object")
    for member in _LINK_MEMBERS:
        if member not in entry:
            raise _malformed_claims(f'delegation_chain entry {position} lacks "{member}"')
    moment = _link_moment(position, entry, "delegated_at")
    registered_at = (
        _link_moment(position, entry, "registered_at") if "registered_at" in entry else None
    )
    try:
        return DelegationLink(
            principal_id=entry["principal_id"],
            principal_type=entry["principal_type"],
            delegated_at=moment,
            scope=DelegationScope(scopes=entry.get("scopes", [])),
            profile=entry.get("profile"),
            registered_at=registered_at,
        )
    except pydantic.ValidationError as exc:
        raise _malformed_claims(
            f"delegation_chain entry {position}, {_first_problem(exc)}"
        ) from None


def parse_chain_from_claims(claims: _Claims) -> DelegationChain:
    """Rebuild the chain from verified claims.

    A claim of the wrong shape raises ``InvalidTokenError`` saying what is wrong.
    """
    entries = claims.get("delegation_chain", [])
    if not isinstance(entries, list):
        raise _malformed_claims("delegation_chain is not a list of links")
    links = [_parse_link(position, entry) for position, entry in enumerate(entries, 1)]
    try:
        return DelegationChain(
            links=links,
            task_id=claims.get("task_id", ""),
            organization_id=_optional_text_claim(claims, "org_id"),
            root_session_id=_optional_text_claim(claims, "root_sid"),
            root_user=_root_user_claim(claims),
        )
    except pydantic.ValidationError as exc:
        raise _malformed_claims(_first_problem(exc)) from None


def _optional_text_claim(claims: _Claims, name: str) -> str | None:
    """A claim that, when present, must be non-empty text."""
    value = claims.get(name)
    if value is None or (isinstance(value, str) and value):
        return value
    raise _malformed_claims(f'the "{name}" claim must be non-empty text')


def _root_user_claim(claims: _Claims) -> bool:
    """The "root_user" claim: absent (a token that does not say) or a boolean."""
    value = claims.get("root_user", False)
    if isinstance(value, bool):
        return value
    raise _malformed_claims('the "root_user" claim must be true or false')


def _is_service_principal(sub: str) -> bool:
    """Whether a minted principal token's subject names a service or an integration (it
    begins "service:" or "integration:") rather than a user."""
    return sub.startswith(_SERVICE_PRINCIPAL_PREFIXES)


def is_session_claims(claims: Mapping[str, Any]) -> bool:
    """Whether the claims are a native session's access token (a minted principal token can
    carry neither ``type`` nor ``jti``)."""
    return claims.get("type") == "access" and "jti" in claims


def parse_scope_from_claims(claims: _Claims) -> DelegationScope:
    """Rebuild the granted scope; its lifetime is not carried and takes the default.

    A claim of the wrong shape raises ``InvalidTokenError`` saying what is wrong.
    """
    try:
        return DelegationScope(
            scopes=claims.get("scope", []),
            resource_constraints=claims.get("resource_constraints", {}),
            max_actions=claims.get("max_actions"),
        )
    except pydantic.ValidationError as exc:
        raise _malformed_claims(_first_problem(exc)) from None


def validate_scope_attenuation(
    parent_scope: DelegationScope,
    child_scope: DelegationScope,
    resource_constraint_validator: ResourceConstraintValidator | None = None,
) -> Result[None]:
    """Refuse a child scope that reaches further than its parent; fails closed on constraints."""
    parent_scopes = parent_scope.scopes
    denied = scopes_not_within(child_scope.scopes, parent_scopes)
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

    # Records refuse such constraints when built; this guards scopes built around validation,
    # so that no validator walks a structure deep enough to exhaust the stack.
    for side, scope in (("parent", parent_scope), ("child", child_scope)):
        problem = json_value_problem(scope.resource_constraints)
        if problem is not None:
            return Result.err_from_code(
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
                f"The {side}'s resource_constraints {problem}; constraints must be plain JSON "
                "values.",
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
