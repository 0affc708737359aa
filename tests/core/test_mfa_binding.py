"""The binding of an MFA challenge: read back only as it was signed, and an identity's digest
the same after the JSON round trips an application puts it through."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.mfa_binding import (
    ChallengeBinding,
    bind_challenge,
    identity_digest,
    read_binding,
)
from kavex.core.types.auth import ExternalIdentity
from tests.support.javascript_json import through_javascript

KEY = "the-deployment-signing-key-of-32-characters"
IDENTITY = ExternalIdentity(
    provider_type="postgresql",
    provider_id="postgresql",
    external_id="user-1",
    email="ada@example.com",
    attributes={
        "credential_seal": "ab12",
        "nested": {"b": [1, 2.5, None], "a": True},
        "level": 2.0,
    },
    authenticated_at=datetime(2030, 5, 1, 10, 0, 0, 123456, tzinfo=timezone.utc),
)
BINDING = ChallengeBinding(
    challenge_id="provider-challenge-1",
    user_id="user-1",
    organization_id="org-1",
    identity=identity_digest(IDENTITY) or "",
    mark="epoch:3",
)
CLAIMS: dict[str, Any] = {
    "cid": "provider-challenge-1",
    "sub": "user-1",
    "org_id": "org-1",
    "idn": BINDING.identity,
    "mark": "epoch:3",
    "aud": "kavex:mfa-challenge",
}


def _derived_key() -> str:
    """The binding's key, derived as the gateway derives it: what is signed with it shows
    what the claims themselves must hold."""
    return hmac.new(KEY.encode(), b"kavex mfa challenge binding", hashlib.sha256).hexdigest()


def _altered_payload() -> str:
    header, _, signature = bind_challenge(BINDING, KEY).split(".")
    claims = json.dumps({**CLAIMS, "sub": "user-2"}).encode()
    payload = base64.urlsafe_b64encode(claims).rstrip(b"=").decode()
    return f"{header}.{payload}.{signature}"


def _signed(claims: dict[str, Any], key: str = KEY, algorithm: str = "HS256") -> str:
    return jwt.encode(claims, key, algorithm=algorithm)


def _without(claim: str) -> str:
    return _signed({k: v for k, v in CLAIMS.items() if k != claim}, _derived_key())


REFUSED: list[Any] = [
    pytest.param(bind_challenge(BINDING, "another-deployment-key-of-32-chars!"), id="other-key"),
    pytest.param(_altered_payload(), id="altered-payload"),
    # A token of another kind under the deployment's own key: a session token, say.
    pytest.param(_signed(CLAIMS), id="deployment-key-itself"),
    pytest.param(_signed({**CLAIMS, "aud": "kavex"}, _derived_key()), id="other-audience"),
    pytest.param(_signed({**CLAIMS, "sub": 5}, _derived_key()), id="user-not-text"),
    pytest.param(_signed({**CLAIMS, "cid": ""}, _derived_key()), id="challenge-empty"),
    pytest.param(_signed({**CLAIMS, "org_id": None}, _derived_key()), id="organization-none"),
    *(pytest.param(_without(claim), id=f"no-{claim}") for claim in CLAIMS),
    pytest.param(jwt.encode(CLAIMS, None, algorithm="none"), id="unsigned"),
    pytest.param("provider-challenge-1", id="provider-id"),
    pytest.param("", id="empty"),
    pytest.param(bind_challenge(BINDING, KEY) + "\u00e9", id="not-ascii"),
    pytest.param("a." * 40_000, id="too-long"),
    pytest.param(None, id="none"),
    pytest.param(5, id="number"),
    pytest.param(bind_challenge(BINDING, KEY).encode(), id="bytes"),
]


def test_a_binding_reads_back_as_it_was_signed() -> None:
    assert read_binding(bind_challenge(BINDING, KEY), KEY) == BINDING


@pytest.mark.parametrize("challenge_id", REFUSED)
def test_anything_else_is_no_binding(challenge_id: Any) -> None:
    assert read_binding(challenge_id, KEY) is None


@settings(max_examples=200, derandomize=True, deadline=None)
@given(st.one_of(st.text(max_size=300), st.binary(max_size=300), st.integers()))
def test_any_input_is_read_or_refused_without_raising(challenge_id: Any) -> None:
    assert read_binding(challenge_id, KEY) is None


def _json_round_trip(identity: ExternalIdentity) -> ExternalIdentity:
    return ExternalIdentity.model_validate_json(identity.model_dump_json())


def _reordered(identity: ExternalIdentity) -> ExternalIdentity:
    """As a store that keeps JSON objects in its own key order gives it back."""
    data = identity.model_dump(mode="json")
    data["attributes"] = dict(reversed(list(data["attributes"].items())))
    return ExternalIdentity.model_validate(dict(reversed(list(data.items()))))


def _in_another_zone(identity: ExternalIdentity) -> ExternalIdentity:
    zone = timezone(timedelta(hours=-5))
    return identity.model_copy(
        update={"authenticated_at": identity.authenticated_at.astimezone(zone)}
    )


@pytest.mark.parametrize(
    "kept",
    [_json_round_trip, _reordered, through_javascript, _in_another_zone],
    ids=["json", "reordered", "javascript", "another-zone"],
)
def test_an_identity_kept_between_the_steps_keeps_its_digest(kept: Any) -> None:
    assert identity_digest(kept(IDENTITY)) == identity_digest(IDENTITY)


@pytest.mark.parametrize(
    "number",
    [2**53 + 1, -(2**60) - 7, 10**21 + 1, 2**64 + 1, 2**1000 + 1, 123456789012345678901234],
)
def test_a_number_beyond_javascripts_safe_range_keeps_its_digest(number: int) -> None:
    identity = IDENTITY.model_copy(
        update={"attributes": {**IDENTITY.attributes, "n": number, "list": [number, {"m": number}]}}
    )
    kept = through_javascript(identity)
    assert kept.attributes["n"] != number  # the round trip changed it, through a double
    assert identity_digest(kept) == identity_digest(identity) is not None


@pytest.mark.parametrize(
    "change",
    [
        {"external_id": "user-2"},
        {"email": "eve@example.com"},
        {"attributes": {}},
        {"attributes": {**IDENTITY.attributes, "credential_seal": "cd34"}},
        {"attributes": {**IDENTITY.attributes, "level": 2.5}},
        {"authenticated_at": datetime(2030, 5, 1, 10, 0, 1, tzinfo=timezone.utc)},
        {"authenticated_at": IDENTITY.authenticated_at.replace(tzinfo=None)},
    ],
    ids=["external-id", "email", "seal-dropped", "seal-changed", "number", "time", "no-zone"],
)
def test_a_changed_identity_has_another_digest(change: dict[str, Any]) -> None:
    assert identity_digest(IDENTITY.model_copy(update=change)) != identity_digest(IDENTITY)


def _deeply_nested() -> Any:
    value: Any = []
    for _ in range(100_000):
        value = [value]
    return value


@pytest.mark.parametrize(
    "identity",
    [
        IDENTITY.model_copy(update={"attributes": {"x": object()}}),
        IDENTITY.model_copy(update={"attributes": {"x": _deeply_nested()}}),
        # Beyond any double: JavaScript reads it as Infinity and writes it as null.
        IDENTITY.model_copy(update={"attributes": {"x": 10**400}}),
        IDENTITY.model_dump(),
        None,
    ],
    ids=["attribute-not-json", "nested-too-deep", "beyond-a-double", "a-mapping", "none"],
)
def test_what_has_no_json_form_has_no_digest(identity: Any) -> None:
    assert identity_digest(identity) is None
