"""Delegation tokens, scope attenuation and principal tokens."""

from __future__ import annotations

import math
import time
from datetime import datetime, timedelta, timezone
from typing import Any

import jwt
import pytest
from hypothesis import given
from hypothesis import strategies as st

from kavex.core.constraint_validators import identity_constraint_validator
from kavex.core.delegation_utils import (
    build_act_claim,
    decode_delegation_jwt,
    decode_principal_token,
    encode_delegation_jwt,
    extract_profile_from_claims,
    mint_principal_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
    validate_scope_attenuation,
)
from kavex.core.exceptions import InvalidTokenError, ValidationError
from kavex.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)
from kavex.core.types.result import ErrorCode, Result
from tests.support.hostile import (
    json_values,
    nested,
    nested_list,
    non_json_values,
    unencodable_text,
)
from tests.support.scope_reference import (
    child_and_parent_lists,
    reference_not_within,
)

KEY = "delegation-test-secret-key-0123456789"
OTHER_KEY = "another-test-secret-key-9876543210abc"
NOW = datetime.now(timezone.utc)
LATER = NOW + timedelta(hours=1)
EARLIER = NOW - timedelta(hours=1)

CLAIM_ORDER = [
    "sub",
    "iss",
    "aud",
    "iat",
    "exp",
    "task_id",
    "task_purpose",
    "data_sensitivity",
    "scope",
    "resource_constraints",
    "max_actions",
    "act",
    "delegation_chain",
]


def _link(
    principal_id: str,
    principal_type: PrincipalType = PrincipalType.AGENT,
    delegated_at: datetime = NOW,
    scopes: list[str] | None = None,
    profile: dict[str, Any] | None = None,
) -> DelegationLink:
    return DelegationLink(
        principal_id=principal_id,
        principal_type=principal_type,
        delegated_at=delegated_at,
        scope=DelegationScope(
            scopes=scopes or ["docs:read"], resource_constraints={"x": 1}, max_actions=3
        ),
        profile=profile,
    )


def _chain(*links: DelegationLink) -> DelegationChain:
    return DelegationChain(links=list(links), task_id="task-1")


def _encode(
    chain: DelegationChain,
    scope: DelegationScope | None = None,
    agent_id: str = "agent-1",
    expires_at: datetime = LATER,
) -> str:
    return encode_delegation_jwt(
        chain=chain,
        scope=scope or DelegationScope(scopes=["docs:read"]),
        task_id="task-1",
        task_purpose="summarise",
        data_sensitivity="confidential",
        agent_id=agent_id,
        secret_key=KEY,
        expires_at=expires_at,
    )


def _claims_of(token: str) -> dict[str, Any]:
    return jwt.decode(token, options={"verify_signature": False})


def _sign(claims: dict[str, Any], key: str | None = KEY, algorithm: str = "HS256") -> str:
    return jwt.encode(claims, key, algorithm=algorithm)


def _epoch(moment: datetime) -> int:
    return int(moment.timestamp())


# --- encoding -------------------------------------------------------------------------------


def test_encoded_claims_are_complete_and_in_order() -> None:
    user = _link("user-1", PrincipalType.USER, profile={"email": "u@example.com"})
    token = _encode(
        _chain(user, _link("agent-1")),
        expires_at=datetime(2999, 1, 1, 12, 0, 0, 900_000, timezone.utc),
    )

    claims = _claims_of(token)

    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}
    assert list(claims) == CLAIM_ORDER
    assert claims["iss"] == claims["aud"] == "kavex"
    # Rounded up: the token lives to the end of the lifetime asked for.
    assert claims["exp"] == _epoch(datetime(2999, 1, 1, 12, 0, 1, tzinfo=timezone.utc))
    assert isinstance(claims["iat"], int)
    assert claims["resource_constraints"] == {}
    assert claims["max_actions"] is None
    assert [list(entry) for entry in claims["delegation_chain"]] == [
        ["principal_id", "principal_type", "delegated_at", "scopes", "profile"],
        ["principal_id", "principal_type", "delegated_at", "scopes"],
    ]


def test_a_naive_expiry_is_read_as_utc(monkeypatch: pytest.MonkeyPatch) -> None:
    # Local time fourteen hours from UTC: a naive time read as local would shift by as much.
    monkeypatch.setenv("TZ", "Pacific/Kiritimati")
    time.tzset()
    try:
        token = _encode(_chain(_link("agent-1")), expires_at=datetime(2999, 1, 1, 12))
    finally:
        monkeypatch.undo()
        time.tzset()
    assert _claims_of(token)["exp"] == _epoch(datetime(2999, 1, 1, 12, tzinfo=timezone.utc))


@pytest.mark.parametrize(
    ("ids", "act"),
    [
        (["u"], {}),
        (["u", "a"], {"sub": "u"}),
        (["u", "o", "w"], {"sub": "o", "act": {"sub": "u"}}),
        (["u", "a1", "a2", "a3"], {"sub": "a2", "act": {"sub": "a1", "act": {"sub": "u"}}}),
    ],
)
def test_act_claim_nests_the_principals_before_the_agent(
    ids: list[str], act: dict[str, Any]
) -> None:
    chain = _chain(*(_link(i) for i in ids))
    assert build_act_claim(chain) == act
    claims = _claims_of(_encode(chain))
    assert claims["act"] == act
    assert len(claims["delegation_chain"]) == len(ids)


def test_subject_is_the_agent_id_as_passed() -> None:
    assert (
        _claims_of(_encode(_chain(_link("agent-1")), agent_id="someone-else"))["sub"]
        == "someone-else"
    )


@pytest.mark.parametrize(
    ("profile", "delegated_at", "entry"),
    [
        (
            None,
            datetime(2030, 5, 1, 8, 30, tzinfo=timezone.utc),
            {"delegated_at": "2030-05-01T08:30:00+00:00"},
        ),
        (
            {},
            datetime(2030, 5, 1, 8, 30, 0, 5, timezone.utc),
            {"delegated_at": "2030-05-01T08:30:00.000005+00:00", "profile": {}},
        ),
        (None, datetime(2030, 5, 1, 8, 30), {"delegated_at": "2030-05-01T08:30:00"}),
    ],
)
def test_link_entry(
    profile: dict[str, Any] | None, delegated_at: datetime, entry: dict[str, Any]
) -> None:
    link = _link("u", PrincipalType.USER, delegated_at=delegated_at, profile=profile)
    written = _claims_of(_encode(_chain(link)))["delegation_chain"][0]
    assert written == {
        "principal_id": "u",
        "principal_type": "user",
        "scopes": ["docs:read"],
        **entry,
    }


def _carried(link: DelegationLink) -> tuple[Any, ...]:
    """What a link keeps through a token: the offset of its instant included."""
    when = link.delegated_at
    return (
        link.principal_id,
        link.principal_type,
        when,
        when.utcoffset(),
        link.scope.scopes,
        link.profile,
        link.registered_at,
    )


def test_round_trip() -> None:
    links = [
        _link(
            "user-1",
            PrincipalType.USER,
            datetime(2030, 1, 2, 3, 4, 5, 6, timezone.utc),
            ["*"],
            {"email": "u@x"},
        ),
        _link(
            "key-1",
            PrincipalType.API_KEY,
            datetime(2030, 1, 2, 3, 4, 6, tzinfo=timezone(timedelta(hours=2))),
        ),
        _link(
            "agent-1",
            PrincipalType.AGENT,
            datetime(2030, 1, 2, 3, 4, 7, tzinfo=timezone.utc),
            ["docs:read", "mail:*"],
        ).model_copy(
            update={"registered_at": datetime(2029, 12, 31, 23, 59, 59, 999999, timezone.utc)}
        ),
    ]
    scope = DelegationScope(
        scopes=["docs:read"],
        resource_constraints={"tenant": "t", "n": [1, 2]},
        max_actions=7,
        expires_in_seconds=60,
    )

    claims = decode_delegation_jwt(_encode(_chain(*links), scope), KEY).unwrap()
    chain = parse_chain_from_claims(claims)
    parsed_scope = parse_scope_from_claims(claims)

    assert chain.task_id == "task-1" and chain.max_depth == 5
    assert [_carried(link) for link in chain.links] == [_carried(link) for link in links]
    assert all(
        (link.scope.resource_constraints, link.scope.max_actions, link.scope.expires_in_seconds)
        == ({}, None, 3600)
        for link in chain.links
    )
    assert parsed_scope == DelegationScope(
        scopes=["docs:read"], resource_constraints={"tenant": "t", "n": [1, 2]}, max_actions=7
    )
    assert (claims["task_purpose"], claims["data_sensitivity"]) == ("summarise", "confidential")


# --- decoding -------------------------------------------------------------------------------


def _claims(**overrides: Any) -> dict[str, Any]:
    """Delegation-token-like claims; an override of None leaves the claim out."""
    claims: dict[str, Any] = {
        "sub": "agent-1",
        "iss": "kavex",
        "aud": "kavex",
        "exp": _epoch(LATER),
    }
    claims.update(overrides)
    return {name: value for name, value in claims.items() if value is not None}


@pytest.mark.parametrize(
    ("token", "code"),
    [
        (_sign(_claims(), key=OTHER_KEY), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(exp=_epoch(EARLIER)), key=OTHER_KEY), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(), key=KEY * 2, algorithm="HS512"), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(), key=None, algorithm="none"), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(exp=_epoch(EARLIER))), ErrorCode.DELEGATION_TOKEN_EXPIRED),
        (_sign(_claims(exp=_epoch(EARLIER), aud="elsewhere")), ErrorCode.DELEGATION_TOKEN_EXPIRED),
        (_sign(_claims(aud="elsewhere")), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(aud=None)), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(exp=None)), ErrorCode.DELEGATION_TOKEN_INVALID),
        (_sign(_claims(nbf=_epoch(LATER))), ErrorCode.DELEGATION_TOKEN_INVALID),
        ("not-a-token", ErrorCode.DELEGATION_TOKEN_INVALID),
        ("", ErrorCode.DELEGATION_TOKEN_INVALID),
    ],
    ids=[
        "other-key",
        "other-key-and-expired",
        "other-algorithm",
        "alg-none",
        "expired",
        "expired-and-wrong-audience",
        "wrong-audience",
        "no-audience",
        "no-expiry",
        "not-yet-valid",
        "garbage",
        "empty",
    ],
)
def test_decode_refuses(token: str, code: ErrorCode) -> None:
    error = decode_delegation_jwt(token, KEY).error
    assert error.code is code
    expected = (
        "Delegation token expired."
        if code is ErrorCode.DELEGATION_TOKEN_EXPIRED
        else "Invalid delegation token: "
    )
    assert error.message.startswith(expected)


def test_decode_does_not_check_the_issuer_and_keeps_unknown_claims() -> None:
    claims = decode_delegation_jwt(_sign(_claims(iss="other", extra="kept")), KEY).unwrap()
    assert (claims["iss"], claims["extra"]) == ("other", "kept")


def test_parse_of_bare_claims_gives_defaults() -> None:
    assert parse_chain_from_claims({"task_id": "t"}) == DelegationChain(links=[], task_id="t")
    assert parse_chain_from_claims({}).task_id == ""
    assert parse_scope_from_claims({}) == DelegationScope(scopes=[])


@pytest.mark.parametrize(
    ("claims", "message"),
    [
        (
            {"delegation_chain": [{"principal_type": "user", "delegated_at": "2030-01-01"}]},
            'delegation_chain entry 1 lacks "principal_id"',
        ),
        (
            {
                "delegation_chain": [
                    {"principal_id": "u", "principal_type": "robot", "delegated_at": "2030-01-01"}
                ]
            },
            "delegation_chain entry 1, principal_type: Input should be",
        ),
        (
            {
                "delegation_chain": [
                    {"principal_id": "u", "principal_type": "user", "delegated_at": "yesterday"}
                ]
            },
            '"delegated_at" of delegation_chain entry 1 is not an ISO 8601 date-time',
        ),
    ],
)
def test_parse_chain_refuses_a_malformed_link(claims: dict[str, Any], message: str) -> None:
    with pytest.raises(InvalidTokenError) as raised:
        parse_chain_from_claims(claims)
    assert raised.value.message.startswith(f"Invalid delegation token: {message}")


# --- scope attenuation ----------------------------------------------------------------------


def _scope(
    scopes: list[str], max_actions: int | None = None, **constraints: Any
) -> DelegationScope:
    return DelegationScope(scopes=scopes, max_actions=max_actions, resource_constraints=constraints)


@pytest.mark.parametrize(
    ("parent", "child"),
    [
        (["*"], ["docs:read", "mail:*", "*:write", "*"]),
        (["docs:*"], ["docs:read", "docs:*"]),
        (["*:read"], ["docs:read", "*:read"]),
        (["docs:read"], []),
        ([], []),
    ],
)
def test_attenuation_admits_covered_scopes(parent: list[str], child: list[str]) -> None:
    assert validate_scope_attenuation(_scope(parent), _scope(child)).is_ok


@pytest.mark.parametrize(
    ("parent", "child", "denied"),
    [
        (["docs:*"], ["docs:read", "mail:send"], ["mail:send"]),
        (["*:read"], ["docs:write"], ["docs:write"]),
        (["*:*"], ["docs:write"], ["docs:write"]),
        ([], ["docs:read"], ["docs:read"]),
        # Wildcard widening: a child pattern reaches scopes the parent does not hold.
        (["docs:read", "docs:write"], ["docs:*"], ["docs:*"]),
        (["*:*"], ["docs:*", "*:read"], ["docs:*", "*:read"]),
        (["docs:*"], ["*:read", "*"], ["*:read", "*"]),
    ],
)
def test_attenuation_refuses_wider_scopes(
    parent: list[str], child: list[str], denied: list[str]
) -> None:
    error = validate_scope_attenuation(_scope(parent), _scope(child)).error
    assert error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert error.details == {"denied_scopes": sorted(denied), "parent_scopes": sorted(parent)}


def test_scope_message_lists_every_denied_scope_in_child_order() -> None:
    error = validate_scope_attenuation(_scope(["c:z"]), _scope(["b:x", "a:y", "b:x"], 1)).error
    assert (
        error.message
        == "Scope escalation denied: ['b:x', 'a:y', 'b:x'] not in parent scopes ['c:z']."
    )
    assert error.details["denied_scopes"] == ["a:y", "b:x", "b:x"]


@pytest.mark.parametrize(
    ("parent_budget", "child_budget", "message"),
    [
        (10, None, "Action budget required: parent has budget of 10 but child has no limit."),
        (10, 11, "Action budget escalation: child 11 > parent 10."),
        (10, 10, None),
        (10, 0, None),
        (None, 1000, None),
        (None, None, None),
    ],
)
def test_attenuation_budget(
    parent_budget: int | None, child_budget: int | None, message: str | None
) -> None:
    result = validate_scope_attenuation(_scope(["*"], parent_budget), _scope(["*"], child_budget))
    if message is None:
        assert result.is_ok
    else:
        assert (result.error.code, result.error.message, result.error.details) == (
            ErrorCode.SCOPE_ESCALATION_DENIED,
            message,
            {},
        )


def test_attenuation_constraints() -> None:
    calls: list[tuple[dict[str, Any], dict[str, Any]]] = []
    refusal: Result[None] = Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "no")

    def refusing(parent: dict[str, Any], child: dict[str, Any]) -> Result[None]:
        calls.append((parent, child))
        return refusal

    # No parent constraints: the validator is never asked, whatever the child holds.
    assert validate_scope_attenuation(_scope(["*"]), _scope(["*"], tenant="t"), refusing).is_ok
    assert calls == []

    # Parent constraints without a validator: refused, even for an identical child.
    error = validate_scope_attenuation(_scope(["*"], tenant="t"), _scope(["*"], tenant="t")).error
    assert error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert "identity_constraint_validator" in error.message and error.details == {}

    assert (
        validate_scope_attenuation(_scope(["*"], tenant="t"), _scope(["*"], tenant="u"), refusing)
        is refusal
    )
    assert calls == [({"tenant": "t"}, {"tenant": "u"})]

    widened = validate_scope_attenuation(
        _scope(["*"], tenant="t"), _scope(["*"], tenant="t", more=1), identity_constraint_validator
    )
    assert widened.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert validate_scope_attenuation(
        _scope(["*"], tenant="t"), _scope(["*"], tenant="t"), identity_constraint_validator
    ).is_ok


def test_scope_escalation_is_reported_before_budget_and_constraints() -> None:
    error = validate_scope_attenuation(
        _scope(["docs:read"], 1, t="a"), _scope(["mail:send"], 5)
    ).error
    assert error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert error.message.startswith("Scope escalation denied")


# --- principal tokens -----------------------------------------------------------------------

RESERVED = [
    "sub", "iss", "aud", "iat", "exp", "delegation_chain", "act", "task_id", "task_purpose",
    "data_sensitivity", "scope", "resource_constraints", "max_actions", "jti", "type", "org_id",
    "root_sid", "root_user", "cnf", "nbf",
]  # fmt: skip


def test_mint_drops_reserved_extra_claims() -> None:
    token = mint_principal_jwt("user-1", KEY, extra_claims={name: "x" for name in RESERVED})
    claims = _claims_of(token)
    assert list(claims) == ["sub", "iat", "exp", "root_user"]
    assert claims["root_user"] is True
    assert claims["sub"] == "user-1"
    assert 60 <= claims["exp"] - claims["iat"] <= 61  # "exp" rounded up, "iat" down
    assert jwt.get_unverified_header(token) == {"alg": "HS256", "typ": "JWT"}


def test_the_organisation_and_root_session_travel_with_the_chain() -> None:
    session = _sign(
        {"sub": "user-1", "type": "access", "jti": "s-1", "org_id": "org-a", "exp": _epoch(LATER)}
    )
    root = decode_principal_token(session, KEY).unwrap()["chain"]
    assert (root.organization_id, root.root_session_id, root.root_user) == ("org-a", "s-1", True)
    minted = mint_principal_jwt("user-1", KEY, organization_id="org-a")
    assert _claims_of(minted)["org_id"] == "org-a"
    bound = decode_principal_token(minted, KEY).unwrap()["chain"]
    assert (bound.organization_id, bound.root_session_id, bound.root_user) == ("org-a", None, True)

    token = _encode(root.model_copy(update={"links": [*root.links, _link("agent-1")]}))
    claims = _claims_of(token)
    assert list(claims) == [*CLAIM_ORDER, "org_id", "root_sid", "root_user"]
    assert (claims["org_id"], claims["root_sid"], claims["root_user"]) == ("org-a", "s-1", True)
    onward = decode_principal_token(token, KEY).unwrap()["chain"]
    assert (onward.organization_id, onward.root_session_id, onward.root_user) == (
        "org-a",
        "s-1",
        True,
    )


@pytest.mark.parametrize("organization_id", ["", 7, ["org-a"]])
def test_mint_refuses_an_organisation_that_is_not_a_name(organization_id: Any) -> None:
    with pytest.raises(ValidationError, match="^organization_id must be the non-empty id"):
        mint_principal_jwt("user-1", KEY, organization_id=organization_id)


def test_minted_token_decodes_as_a_user_principal() -> None:
    token = mint_principal_jwt("user-1", KEY, 300, {"email": "u@example.com", "team": "blue"})
    claims = _claims_of(token)
    assert list(claims) == ["email", "team", "sub", "iat", "exp", "root_user"]

    principal = decode_principal_token(token, KEY).unwrap()

    assert set(principal) == {"chain", "scope", "task_id", "expires_at"}
    (root,) = principal["chain"].links
    assert (root.principal_id, root.principal_type, root.profile) == (
        "user-1",
        PrincipalType.USER,
        {"email": "u@example.com"},
    )
    assert root.delegated_at.tzinfo is not None
    assert principal["chain"].task_id == "" and principal["chain"].max_depth == 5
    assert principal["chain"].root_user is True
    assert principal["scope"] == DelegationScope(scopes=["*"])
    assert root.scope == principal["scope"]
    assert principal["task_id"] is None
    assert principal["expires_at"] == datetime.fromtimestamp(claims["exp"], timezone.utc)


@pytest.mark.parametrize(
    ("sub", "root_user"),
    [
        ("user-1", True),
        ("service:nightly-report", False),
        ("integration:github", False),
        ("Service:capitalised-is-a-user-id", True),
        ("servicex:not-the-prefix", True),
    ],
)
def test_a_minted_token_says_whether_its_subject_is_a_user(sub: str, root_user: bool) -> None:
    token = mint_principal_jwt(sub, KEY, organization_id="org-a")
    assert ("root_user" in _claims_of(token)) is root_user
    chain = decode_principal_token(token, KEY).unwrap()["chain"]
    assert chain.root_user is root_user
    onward = _encode(chain.model_copy(update={"links": [*chain.links, _link("agent-1")]}))
    assert parse_chain_from_claims(_claims_of(onward)).root_user is root_user


@pytest.mark.parametrize("value", ["true", 1, None, [True], {}])
def test_a_principal_token_whose_root_user_claim_is_not_a_boolean_is_refused(value: Any) -> None:
    refused = decode_principal_token(_sign({**_claims(), "root_user": value}), KEY)
    assert (refused.error.code, refused.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        'Invalid delegation token: the "root_user" claim must be true or false.',
    )


def test_principal_scope_is_used_for_a_user_token() -> None:
    scope = _scope(["docs:read"], 5)
    principal = decode_principal_token(mint_principal_jwt("user-1", KEY), KEY, scope).unwrap()
    assert principal["scope"] is scope
    assert principal["chain"].links[0].scope is scope


@pytest.mark.parametrize(
    ("claims", "principal_id"),
    [({"user_id": "u-7"}, "u-7"), ({"sub": "s-1", "user_id": "u-7"}, "s-1")],
)
def test_user_id_stands_in_for_a_missing_sub(claims: dict[str, Any], principal_id: str) -> None:
    token = _sign({**claims, "exp": _epoch(LATER)})
    assert (
        decode_principal_token(token, KEY).unwrap()["chain"].links[0].principal_id == principal_id
    )


def test_delegation_token_decodes_to_its_own_chain_and_scope() -> None:
    chain = _chain(_link("user-1", PrincipalType.USER), _link("agent-1"))
    scope = _scope(["docs:read"], 4, tenant="t")
    principal = decode_principal_token(_encode(chain, scope), KEY, _scope(["*"])).unwrap()
    assert [link.principal_id for link in principal["chain"].links] == ["user-1", "agent-1"]
    assert principal["scope"] == scope.model_copy(update={"expires_in_seconds": 3600})
    assert principal["task_id"] == "task-1"
    assert principal["expires_at"] == datetime.fromtimestamp(
        math.ceil(LATER.timestamp()), timezone.utc
    )

    # The audience is not checked here.
    other_audience = _sign(_claims(aud="elsewhere", delegation_chain=[], task_id="t"))
    assert decode_principal_token(other_audience, KEY).is_ok


INVALID_PRINCIPAL = "Invalid principal token ("


@pytest.mark.parametrize(
    ("token", "code", "message"),
    [
        (
            _sign({"sub": "user-1", "iat": _epoch(EARLIER), "exp": _epoch(EARLIER)}),
            ErrorCode.DELEGATION_TOKEN_EXPIRED,
            "Principal token expired.",
        ),
        ("", ErrorCode.DELEGATION_TOKEN_INVALID, INVALID_PRINCIPAL),
        ("user-1", ErrorCode.DELEGATION_TOKEN_INVALID, INVALID_PRINCIPAL),
        ("kvx_live_abcdef0123456789", ErrorCode.DELEGATION_TOKEN_INVALID, INVALID_PRINCIPAL),
        (
            mint_principal_jwt("user-1", OTHER_KEY),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            INVALID_PRINCIPAL,
        ),
        (
            _sign({"sub": "u", "exp": _epoch(LATER)}, KEY * 2, "HS512"),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: ",
        ),
        (
            _sign({"sub": "u", "exp": _epoch(LATER)}, None, "none"),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: ",
        ),
        (_sign({"sub": "u"}), ErrorCode.DELEGATION_TOKEN_INVALID, "Invalid token: "),
        (
            _sign(_claims(iss="other", delegation_chain=[])),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid issuer for delegation token: expected 'kavex', got 'other'.",
        ),
        (
            _sign(_claims(iss=None, delegation_chain=[])),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid issuer for delegation token: expected 'kavex', got 'None'.",
        ),
        (
            _sign({"exp": _epoch(LATER)}),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Principal token missing 'sub' claim.",
        ),
        (
            _sign({"sub": "", "user_id": "u-7", "exp": _epoch(LATER)}),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Principal token missing 'sub' claim.",
        ),
        (
            _sign({"user_id": 42, "exp": _epoch(LATER)}),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: ",
        ),
        (
            _sign({"sub": "u", "org_id": 7, "exp": _epoch(LATER)}),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: the principal's organisation (org_id) must be non-empty text.",
        ),
        (
            _sign({"sub": "u", "type": "access", "jti": "", "org_id": "o", "exp": _epoch(LATER)}),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid token: the session's id (jti) must be non-empty text.",
        ),
    ],
    ids=[
        "expired",
        "empty",
        "raw-user-id",
        "api-key",
        "other-key",
        "other-algorithm",
        "alg-none",
        "no-expiry",
        "other-issuer",
        "no-issuer",
        "no-subject",
        "empty-subject",
        "numeric-user-id",
        "numeric-organisation",
        "empty-session-id",
    ],
)
def test_decode_principal_refuses(token: str, code: ErrorCode, message: str) -> None:
    error = decode_principal_token(token, KEY).error
    assert error.code is code
    assert error.message.startswith(message)
    if message == INVALID_PRINCIPAL:
        assert error.message.endswith(
            "Raw user ids, API keys, or empty strings are not valid principal tokens."
        )
    if message.startswith("Invalid issuer") or message.startswith("Principal token"):
        assert error.message == message


@pytest.mark.parametrize(
    ("claims", "profile"),
    [
        ({"sub": "u", "exp": 1}, None),
        (
            {"sub": "u", "email": "u@x", "email_verified": True, "team": "b"},
            {"email": "u@x", "email_verified": True},
        ),
        ({"picture": None}, {"picture": None}),
    ],
)
def test_extract_profile(claims: dict[str, Any], profile: dict[str, Any] | None) -> None:
    assert extract_profile_from_claims(claims) == profile


# --- hostile claims and arguments -----------------------------------------------------------

TOKEN_ERRORS = {ErrorCode.DELEGATION_TOKEN_INVALID, ErrorCode.DELEGATION_TOKEN_EXPIRED}
GOOD_LINK = {"principal_id": "user-1", "principal_type": "user", "delegated_at": NOW.isoformat()}


def _both_decoders(token: str) -> list[Result[Any]]:
    return [decode_delegation_jwt(token, KEY), decode_principal_token(token, KEY)]


YEAR_10000 = _epoch(datetime.max.replace(tzinfo=timezone.utc)) + 1
YEAR_0 = _epoch(datetime.min.replace(tzinfo=timezone.utc))


@pytest.mark.parametrize(
    ("name", "value"),
    [
        *[("exp", value) for value in (10**400, 1e308, YEAR_10000, "4102444800")],
        # Start times in the future are the library's refusal; far in the past they are ours.
        *[
            (name, value)
            for name in ("iat", "nbf")
            for value in (-(10**400), -1e308, YEAR_0 - 1, "1", True)
        ],
    ],
)
def test_time_claims_beyond_dates_are_invalid_tokens(name: str, value: Any) -> None:
    for result in _both_decoders(_sign(_claims(**{name: value}))):
        assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
        assert f'the "{name}" claim must be a number of POSIX seconds' in result.error.message


time_values = (
    st.integers()
    | st.integers(min_value=10**10, max_value=10**400)
    | st.floats()
    | st.text(max_size=12)
    | st.booleans()
    | st.none()
)


@given(name=st.sampled_from(["exp", "iat", "nbf"]), value=time_values)
def test_any_time_claim_is_answered_with_a_result(name: str, value: Any) -> None:
    for result in _both_decoders(_sign(_claims(**{name: value}))):
        assert result.is_ok or result.error.code in TOKEN_ERRORS
    principal = decode_principal_token(_sign(_claims(**{name: value})), KEY)
    if principal.is_ok:
        assert principal.value["expires_at"].tzinfo is timezone.utc


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"delegation_chain": "user-1"}, "delegation_chain is not a list of links"),
        ({"delegation_chain": [1]}, "delegation_chain entry 1 is not an object"),
        ({"delegation_chain": [GOOD_LINK, {"principal_id": "a"}]}, "entry 2 lacks"),
        ({"delegation_chain": [{**GOOD_LINK, "delegated_at": 5}]}, '"delegated_at" of'),
        (
            {"delegation_chain": [{**GOOD_LINK, "delegated_at": "0001-01-01T00:00:00+14:00"}]},
            '"delegated_at" of delegation_chain entry 1 is not an ISO 8601 date-time within',
        ),
        (
            {"delegation_chain": [{**GOOD_LINK, "scopes": "a:b"}]},
            "entry 1, scopes: Input should be",
        ),
        ({"delegation_chain": [{**GOOD_LINK, "profile": nested(500)}]}, "entry 1, profile"),
        ({"delegation_chain": [], "task_id": 7}, "task_id: Input should be a valid string"),
        ({"delegation_chain": [], "scope": {"a": 1}}, "scopes: Input should be a valid list"),
        ({"delegation_chain": [], "resource_constraints": nested(500)}, "nests deeper than 32"),
        ({"delegation_chain": [], "max_actions": 2.5}, "max_actions: Input should be"),
        ({"delegation_chain": [], "max_actions": 10**30}, "max_actions: Input should be"),
        ({"delegation_chain": [], "org_id": 7}, 'the "org_id" claim must be non-empty text'),
        ({"delegation_chain": [], "org_id": ""}, 'the "org_id" claim must be non-empty text'),
        ({"delegation_chain": [], "root_sid": ["s"]}, 'the "root_sid" claim must be'),
        ({"delegation_chain": [], "root_user": "true"}, 'the "root_user" claim must be true'),
        ({"delegation_chain": [], "root_user": 1}, 'the "root_user" claim must be true'),
        (
            {"delegation_chain": [{**GOOD_LINK, "registered_at": "last week"}]},
            '"registered_at" of delegation_chain entry 1 is not an ISO 8601 date-time',
        ),
        (
            {"delegation_chain": [{**GOOD_LINK, "registered_at": None}]},
            '"registered_at" of delegation_chain entry 1 is not an ISO 8601 date-time',
        ),
    ],
)
def test_delegation_claims_of_the_wrong_shape_are_invalid_tokens(
    overrides: dict[str, Any], message: str
) -> None:
    error = decode_principal_token(_sign(_claims(**overrides)), KEY).error
    assert error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert error.message.startswith("Invalid delegation token: ")
    assert message in error.message


@given(
    claim=st.sampled_from(
        [
            "delegation_chain",
            "scope",
            "resource_constraints",
            "max_actions",
            "task_id",
            "org_id",
            "root_sid",
            "root_user",
        ]
    ),
    value=json_values,
    member=st.sampled_from([*GOOD_LINK, "scopes", "profile", "registered_at"]),
    member_value=json_values,
)
def test_any_delegation_claim_shape_is_answered_with_a_result(
    claim: str, value: Any, member: str, member_value: Any
) -> None:
    tokens = [
        _sign(_claims(**{"delegation_chain": [GOOD_LINK], claim: value})),
        _sign(_claims(delegation_chain=[{**GOOD_LINK, member: member_value}])),
    ]
    for token in tokens:
        result = decode_principal_token(token, KEY)
        assert result.is_ok or result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID


@given(
    claims=st.dictionaries(
        st.sampled_from(
            ["delegation_chain", "scope", "task_id", "org_id", "root_sid", "root_user"]
        ),
        json_values,
    )
)
def test_parsers_raise_only_token_errors(claims: dict[str, Any]) -> None:
    for parse in (parse_chain_from_claims, parse_scope_from_claims):
        try:
            parse(claims)
        except InvalidTokenError as exc:
            assert exc.message.startswith("Invalid delegation token: ")


def test_user_token_profile_too_deep_for_a_chain_is_invalid() -> None:
    error = decode_principal_token(
        _sign({"sub": "u", "exp": _epoch(LATER), "name": nested(40)}), KEY
    )
    assert error.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert error.error.message.startswith("Invalid token: the profile claims cannot travel")


@pytest.mark.parametrize("token", ["abc\ud800", "eyJ\udc80.x.y"])
def test_text_that_cannot_be_encoded_is_an_invalid_token(token: str) -> None:
    for result in _both_decoders(token):
        assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    assert decode_principal_token(token, KEY).error.message.startswith(INVALID_PRINCIPAL)


@given(token=unencodable_text | st.text(max_size=40))
def test_any_token_text_is_answered_with_a_result(token: str) -> None:
    for result in _both_decoders(token):
        assert result.error.code in TOKEN_ERRORS


TTL_MESSAGE = "ttl_seconds must be a number of seconds from 1 to 86400"


@pytest.mark.parametrize(
    "ttl", [0, -1, 0.5, 86401, float("inf"), float("nan"), 10**400, True, "60", None]
)
def test_mint_refuses_a_lifetime_out_of_bounds(ttl: Any) -> None:
    with pytest.raises(ValidationError) as refused:
        mint_principal_jwt("user-1", KEY, ttl)
    assert refused.value.message == TTL_MESSAGE


@given(ttl=st.integers() | st.floats())
def test_minted_lifetimes_are_bounded(ttl: float) -> None:
    try:
        claims = _claims_of(mint_principal_jwt("user-1", KEY, ttl))
    except ValidationError as exc:
        assert exc.message == TTL_MESSAGE
        assert not 1 <= ttl <= 86400
    else:
        # "iat" is rounded down and "exp" up: the token lives at least as long as asked.
        assert ttl <= claims["exp"] - claims["iat"] < ttl + 2


@pytest.mark.parametrize(
    ("extra", "problem"),
    [
        ({"team": {1, 2}}, "holds a value of type set"),
        ({"team": object()}, "holds a value of type object"),
        ({"team": float("nan")}, "holds a number that is not finite"),
        ({"team": 2**64}, "holds a whole number beyond 64 bits"),
        ({"team": nested(500)}, "nests deeper than 32 levels"),
        ({"team": nested_list(100_000)}, "nests deeper than 32 levels"),
        ({1: "a"}, "has an object key that is not text"),
        (["team", "blue"], "is not a mapping"),
    ],
)
def test_mint_refuses_extra_claims_json_cannot_carry(extra: Any, problem: str) -> None:
    with pytest.raises(ValidationError) as refused:
        mint_principal_jwt("user-1", KEY, extra_claims=extra)
    assert refused.value.message.startswith(f"extra_claims {problem}")


claim_names = st.text(max_size=6).filter(lambda name: name not in RESERVED)


@given(
    extra=st.dictionaries(claim_names, json_values, max_size=3),
    bad=st.none() | non_json_values,
)
def test_mint_signs_json_extra_claims_and_refuses_the_rest(extra: dict[str, Any], bad: Any) -> None:
    if bad is None:
        claims = _claims_of(mint_principal_jwt("user-1", KEY, extra_claims=extra))
        assert {name: claims[name] for name in extra} == extra
    else:
        with pytest.raises(ValidationError):
            mint_principal_jwt("user-1", KEY, extra_claims={**extra, "bad": bad})


@pytest.mark.parametrize("sub", [None, 42, b"user-1"])
def test_mint_refuses_a_subject_that_is_not_text(sub: Any) -> None:
    with pytest.raises(ValidationError, match="sub must be text"):
        mint_principal_jwt(sub, KEY)


@pytest.mark.parametrize("side", ["parent", "child"])
def test_attenuation_refuses_constraints_built_around_validation(side: str) -> None:
    deep = DelegationScope.model_construct(
        scopes=["*"], resource_constraints={"k": nested(100_000)}, max_actions=None
    )
    plain = _scope(["*"], k="x")
    parent, child = (deep, plain) if side == "parent" else (plain, deep)
    error = validate_scope_attenuation(parent, child, identity_constraint_validator).error
    assert error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert error.message.startswith(f"The {side}'s resource_constraints nests deeper than 32")


@given(lists=child_and_parent_lists())
def test_attenuation_denies_what_the_pairwise_rule_denies(
    lists: tuple[list[str], list[str]],
) -> None:
    children, parents = lists
    denied = reference_not_within(children, parents)
    result = validate_scope_attenuation(_scope(parents), _scope(children))
    if denied:
        assert result.error.details == {
            "denied_scopes": sorted(denied),
            "parent_scopes": sorted(parents),
        }
    else:
        assert result.is_ok
