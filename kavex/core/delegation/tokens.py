"""The delegation token on the wire: signing it, checking it, and reading the chain and the
scope back from its claims.

Provider-agnostic, so that every agent provider issues and reads the same token. A delegation
token is an HS256 JWT whose claims carry the whole chain, the granted scope and the task; its
"act" claim nests the earlier principals as in OAuth 2.0 Token Exchange (RFC 8693).
"""

from __future__ import annotations

from collections.abc import Mapping
from datetime import datetime, timezone
from typing import Any

import jwt
import pydantic

from kavex.core.exceptions import InvalidTokenError
from kavex.core.hmac_jwt import decode_hmac_jwt
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
)
from kavex.core.types.expiry import as_utc_if_naive, expiry_claim
from kavex.core.types.result import ErrorCode, Result

__all__ = [
    "build_act_claim",
    "decode_delegation_jwt",
    "encode_delegation_jwt",
    "parse_chain_from_claims",
    "parse_scope_from_claims",
]

_ALGORITHM = "HS256"


_ISSUER = "kavex"


_AUDIENCE = "kavex"


_Claims = DelegationJWTPayload | Mapping[str, Any]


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
