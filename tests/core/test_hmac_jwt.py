"""The one-pass HMAC JWT reader answers every token as PyJWT's decode does: the same claims,
or a refusal of the same class, with no audience expected (session tokens), one expected
(delegation tokens) or the audience not looked at (principal tokens)."""

from __future__ import annotations

import time
from typing import Any

import jwt
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.hmac_jwt import decode_hmac_jwt

KEY = "k" * 64
ALGORITHMS = ["HS256", "HS384", "HS512"]
REQUIRED = ["exp", "sub"]
AUDIENCE = "kavex-delegation"
# (audience, verify_aud) as PyJWT's decode takes them.
AUDIENCE_MODES = [(None, True), (AUDIENCE, True), (None, False)]

_NOW = int(time.time())
_CLAIM_VALUES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([_NOW - 3600, _NOW + 3600, _NOW + 10**9, float("inf"), float("nan")]),
    st.floats(allow_nan=False),
    st.text(max_size=8),
    st.sampled_from(["123", str(_NOW + 3600), "9" * 5000]),
    st.lists(st.text(max_size=3), max_size=2),
    st.sampled_from([AUDIENCE, [AUDIENCE], ["other", AUDIENCE], [AUDIENCE, 7], "other"]),
    st.dictionaries(st.text(max_size=3), st.integers(), max_size=2),
)
# A valid session's claims with up to two of them replaced, added or dropped.
_CLAIMS = st.builds(
    lambda changes, dropped: {
        k: v
        for k, v in {"sub": "u", "jti": "j", "exp": _NOW + 3600, **changes}.items()
        if k not in dropped
    },
    st.dictionaries(
        st.sampled_from(["exp", "iat", "nbf", "aud", "sub", "jti", "iss"]),
        _CLAIM_VALUES,
        max_size=2,
    ),
    st.sets(st.sampled_from(["exp", "sub", "jti"]), max_size=1),
)


def _outcome(decode: Any) -> tuple[str, Any]:
    try:
        return "ok", decode()
    except jwt.PyJWTError as error:
        return "refused", type(error).__name__


def _pyjwt(token: str | bytes, key: str, audience: str | None, verify: bool) -> Any:
    return jwt.decode(
        token,
        key,
        algorithms=ALGORITHMS,
        audience=audience,
        options={"require": REQUIRED, "verify_aud": verify},
    )


def _same_answers(token: str | bytes, key: str, mode: tuple[str | None, bool]) -> None:
    audience, verify = mode
    expected = _outcome(lambda: _pyjwt(token, key, audience, verify))
    assert (
        _outcome(
            lambda: decode_hmac_jwt(
                token, key, ALGORITHMS, REQUIRED, audience=audience, verify_audience=verify
            )
        )
        == expected
    )


@settings(max_examples=300, derandomize=True, deadline=None)
@given(
    claims=_CLAIMS,
    algorithm=st.sampled_from([*ALGORITHMS, "none"]),
    key=st.sampled_from([KEY, "other" * 13]),
    damage=st.sampled_from(["", "drop-dot", "pad", "bad-char", "swap-payload", "header"]),
    mode=st.sampled_from(AUDIENCE_MODES),
)
def test_the_same_answer_as_pyjwt(
    claims: dict[str, Any], algorithm: str, key: str, damage: str, mode: tuple[str | None, bool]
) -> None:
    try:
        token = jwt.encode(
            claims, None if algorithm == "none" else key, algorithm=algorithm, sort_headers=True
        )
    except (TypeError, ValueError, OverflowError):
        return  # not encodable as JSON: no token to compare on
    header, payload, signature = token.split(".")
    if damage == "drop-dot":
        token = header + payload + "." + signature
    elif damage == "pad":
        token = f"{header}.{payload}==.{signature}"
    elif damage == "bad-char":
        token = f"{header}.{payload}!.{signature}"
    elif damage == "swap-payload":
        token = f"{header}.{jwt.encode({'sub': 'admin'}, KEY).split('.')[1]}.{signature}"
    elif damage == "header":
        token = f"eyJ0eXAiOiJKV1QifQ.{payload}.{signature}"  # no "alg"
    _same_answers(token, KEY, mode)


@pytest.mark.parametrize(
    "changes",
    [
        {"iat": _NOW + 3600},
        {"iat": "soon"},
        {"iat": str(_NOW - 60)},
        {"nbf": _NOW + 3600},
        {"nbf": float("inf")},
        {"exp": _NOW - 1},
        {"exp": str(_NOW + 3600)},
        {"exp": 1.5e300},
        {"aud": ["someone"]},
        {"aud": ""},
        {"aud": AUDIENCE},
        {"aud": ["someone", AUDIENCE]},
        {"aud": [AUDIENCE, 7]},
        {"aud": {"a": AUDIENCE}},
        {"sub": 7},
        {"jti": ["j"]},
    ],
    # Named, not shown: the times are of the moment the module is read, and every worker of a
    # distributed run must collect the same names.
    ids=[
        "iat in an hour",
        "iat a word",
        "iat a numeric string",
        "nbf in an hour",
        "nbf infinite",
        "exp a second ago",
        "exp a numeric string",
        "exp past every date",
        "aud another audience",
        "aud empty",
        "aud ours",
        "aud a list with ours",
        "aud ours and a number",
        "aud an object",
        "sub a number",
        "jti a list",
    ],
)
@pytest.mark.parametrize("mode", AUDIENCE_MODES, ids=repr)
def test_time_audience_and_type_claims_as_pyjwt(
    changes: dict[str, Any], mode: tuple[str | None, bool]
) -> None:
    _same_answers(jwt.encode({"sub": "u", "exp": _NOW + 3600, **changes}, KEY), KEY, mode)


@settings(max_examples=200, derandomize=True, deadline=None)
@given(
    claims=_CLAIMS,
    algorithm=st.sampled_from(ALGORITHMS),
    first=st.tuples(st.sampled_from([KEY, "other" * 13]), st.sampled_from(AUDIENCE_MODES)),
    then=st.tuples(
        st.sampled_from([KEY, "other" * 13]),
        st.sampled_from([ALGORITHMS, ["HS256"], ["HS512"]]),
        st.sampled_from(AUDIENCE_MODES),
    ),
)
def test_a_token_read_before_is_judged_afresh(
    claims: dict[str, Any],
    algorithm: str,
    first: tuple[str, tuple[str | None, bool]],
    then: tuple[str, list[str], tuple[str | None, bool]],
) -> None:
    """A token whose signature held once is answered again as PyJWT would answer that call:
    another key, a narrower list of algorithms or another audience is not answered from the
    first reading."""
    try:
        token = jwt.encode(claims, KEY, algorithm=algorithm)
    except (TypeError, ValueError, OverflowError):
        return
    _same_answers(token, *first)
    key, algorithms, (audience, verify) = then
    expected = _outcome(
        lambda: jwt.decode(
            token,
            key,
            algorithms=algorithms,
            audience=audience,
            options={"require": REQUIRED, "verify_aud": verify},
        )
    )
    answer = _outcome(
        lambda: decode_hmac_jwt(
            token, key, algorithms, REQUIRED, audience=audience, verify_audience=verify
        )
    )
    assert answer == expected
