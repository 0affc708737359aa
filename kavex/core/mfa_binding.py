"""An MFA challenge bound to the login that opened it.

A provider's challenge id says nothing of whom the challenge is for, and the second step of an
MFA login arrives from the client with whatever identity the client passes. So the gateway
hands out, in place of the provider's id, a token it signs with the deployment's key: the
provider's id, the user and organisation the challenge was opened for, a digest of the
identity the login verified, and where the gateway's password changes stood when the login
began (a mark of ``kavex.core.gateway.password_races``). The second step is held to it in
whichever process it reaches, and nothing in it can be changed without the key.
"""

from __future__ import annotations

import hashlib
import hmac
import json
from datetime import UTC, datetime
from typing import Any

import jwt
import pydantic
from pydantic import BaseModel, ConfigDict, Field

from kavex.core.credential_size import credential_too_long
from kavex.core.hmac_jwt import decode_hmac_jwt
from kavex.core.types.auth import ExternalIdentity

__all__ = ["ChallengeBinding", "bind_challenge", "identity_digest", "read_binding"]

_ALGORITHM = "HS256"
_AUDIENCE = "kavex:mfa-challenge"
# The deployment's key signs other tokens too (sessions, delegations): the bindings are signed
# with a key derived from it, so that no token of another kind reads as a binding, nor a
# binding as one.
_PURPOSE = b"kavex mfa challenge binding"
_CLAIMS = ("cid", "sub", "org_id", "idn", "mark")
# The largest whole number a double, JavaScript's one kind of number, holds with every one
# below it.
_SAFE_INTEGER = 2**53


class ChallengeBinding(BaseModel):
    """What an MFA challenge the gateway opened is bound to."""

    model_config = ConfigDict(frozen=True, strict=True, populate_by_name=True)

    challenge_id: str = Field(alias="cid", min_length=1, description="The provider's id")
    user_id: str = Field(alias="sub", min_length=1, description="The user it was opened for")
    organization_id: str = Field(alias="org_id", description="The organisation of the login")
    identity: str = Field(alias="idn", description="The digest of the login's identity")
    mark: str = Field(description="Where the gateway's password changes stood at the login")

    def opened_for(self, organization_id: str, identity: ExternalIdentity | None) -> bool:
        """Whether the challenge belongs to a login of ``organization_id`` that yielded
        ``identity`` (not judged while none is given)."""
        if self.organization_id != organization_id:
            return False
        return identity is None or identity_digest(identity) == self.identity


def _binding_key(key: str) -> str:
    return hmac.new(key.encode(), _PURPOSE, hashlib.sha256).hexdigest()


def _as_read_anywhere(value: Any) -> Any:
    """A JSON value as any reader gives it back: JavaScript's JSON has one kind of number, a
    double, so a whole number written 2.0 comes back 2, and one beyond 2**53 comes back as the
    double nearest it (2**53 + 1 as 2**53). A number beyond any double (which JavaScript reads
    as Infinity and writes as null) raises ``OverflowError``: the identity has no form every
    client keeps."""
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) > _SAFE_INTEGER:
        value = float(value)
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, dict):
        return {key: _as_read_anywhere(entry) for key, entry in value.items()}
    if isinstance(value, list):
        return [_as_read_anywhere(entry) for entry in value]
    return value


def identity_digest(identity: object) -> str | None:
    """The digest of an identity as its JSON form tells it, the same after any JSON round
    trip the identity takes between the steps (keys in another order, a whole number written
    without its fraction or beyond 2**53 as JavaScript keeps it, the login's time given in
    another zone); None for what is no identity or has no JSON form every client keeps (an
    attribute nested too deep, a number beyond any double)."""
    if not isinstance(identity, ExternalIdentity):
        return None
    moment = identity.authenticated_at
    if isinstance(moment, datetime) and moment.utcoffset() is not None:
        identity = identity.model_copy(update={"authenticated_at": moment.astimezone(UTC)})
    try:
        data = _as_read_anywhere(identity.model_dump(mode="json"))
        canonical = json.dumps(data, sort_keys=True, separators=(",", ":"))
    except (ValueError, TypeError, RecursionError, OverflowError):
        return None
    return hashlib.sha256(canonical.encode()).hexdigest()


def bind_challenge(binding: ChallengeBinding, key: str) -> str:
    """The challenge id the gateway hands out for ``binding``, signed with ``key``."""
    # No time claim: the provider's challenge says how long it lives, and a time would be
    # judged by the clock of whichever process the second step reaches.
    claims = {**binding.model_dump(by_alias=True), "aud": _AUDIENCE}
    return jwt.encode(claims, _binding_key(key), algorithm=_ALGORITHM)


def read_binding(challenge_id: object, key: str) -> ChallengeBinding | None:
    """The binding of a challenge id ``bind_challenge`` made with ``key``; None for anything
    else (an id altered or of another key, a provider's own id, no text at all)."""
    if (
        not isinstance(challenge_id, str)
        or not challenge_id.isascii()
        or credential_too_long(challenge_id)
    ):
        return None
    try:
        claims = decode_hmac_jwt(
            challenge_id, _binding_key(key), [_ALGORITHM], _CLAIMS, audience=_AUDIENCE
        )
        return ChallengeBinding.model_validate(claims)
    except (jwt.PyJWTError, pydantic.ValidationError):
        return None
