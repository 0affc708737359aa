"""The one-pass compact reader refuses and accepts exactly what PyJWT's own reader does."""

from __future__ import annotations

import json

import jwt
import pytest
from hypothesis import given
from hypothesis import strategies as st
from jwt.api_jws import PyJWS

from kavex.core.jws import CompactJWS, parse_compact, read_claims
from tests.support.dpop import PROPERTIES, b64json, b64url

_PYJWT = PyJWS()
HEADER = b64json({"typ": "dpop+jwt", "alg": "ES256"})
PAYLOAD = b64json({"jti": "j"})
SIGNATURE = b64url(b"\x01\x02\x03")


def _pyjwt_outcome(token: str | bytes) -> tuple[str, object]:
    """What PyJWT's reader makes of ``token``: its parts, or its error's class and text."""
    try:
        payload, signing_input, header, signature = _PYJWT._load(token)
        _PYJWT._validate_headers(header)
    except jwt.InvalidTokenError as exc:
        return "refused", (type(exc), str(exc))
    return "read", CompactJWS(header, payload, signing_input, signature)


def _outcome(token: str | bytes) -> tuple[str, object]:
    try:
        return "read", parse_compact(token)
    except jwt.InvalidTokenError as exc:
        return "refused", (type(exc), str(exc))


# JSON in the other encodings json.loads reads from bytes.
_ES256 = '{"alg": "ES256"}'


def _deep(depth: int) -> str:
    return b64url(("[" * depth + "]" * depth).encode())


# fmt: off
HAND_MADE = [
    ("well-formed", f"{HEADER}.{PAYLOAD}.{SIGNATURE}"),
    ("padded", f"{HEADER}.{PAYLOAD}=.{SIGNATURE}"),
    ("one-segment", "abc"),
    ("two-segments", f"{HEADER}.{PAYLOAD}"),
    ("four-segments", f"{HEADER}.{PAYLOAD}.x.{SIGNATURE}"),
    ("empty", ""),
    ("dots", ".."),
    ("three-pads", f"{HEADER}===.{PAYLOAD}.{SIGNATURE}"),
    ("pad-off-quantum", f"{HEADER}.{PAYLOAD}.{SIGNATURE}A="),
    ("length-one-over", f"{HEADER}A.{PAYLOAD}.{SIGNATURE}"),
    ("plus-slash", f"{HEADER}.{PAYLOAD}.+/+/"),
    ("space", f"{HEADER}.{PAYLOAD} .{SIGNATURE}"),
    ("non-ascii", f"{HEADER}.{PAYLOAD}.é"),
    ("non-canonical-tail-2", f"{HEADER}.{PAYLOAD}.AB"),
    ("non-canonical-tail-3", f"{HEADER}.{PAYLOAD}.AAB"),
    ("header-array", f"{b64json([1])}.{PAYLOAD}.{SIGNATURE}"),
    ("header-not-json", f"{b64url(b'{')}.{PAYLOAD}.{SIGNATURE}"),
    ("header-not-utf8", f"{b64url(bytes([0xff, 0xfe, 0x7b]))}.{PAYLOAD}.{SIGNATURE}"),
    ("header-utf-16", f"{b64url(_ES256.encode('utf-16-le'))}.{PAYLOAD}.{SIGNATURE}"),
    ("header-utf-32", f"{b64url(_ES256.encode('utf-32-le'))}.{PAYLOAD}.{SIGNATURE}"),
    ("header-utf-8-bom", f"{b64url(_ES256.encode('utf-8-sig'))}.{PAYLOAD}.{SIGNATURE}"),
    ("header-brace-nul", f"{b64url(b'{' + bytes(2))}.{PAYLOAD}.{SIGNATURE}"),
    ("header-deep", f"{_deep(100_000)}.{PAYLOAD}.{SIGNATURE}"),
    ("kid-number", f"{b64json({'kid': 1})}.{PAYLOAD}.{SIGNATURE}"),
    ("crit-empty", f"{b64json({'crit': []})}.{PAYLOAD}.{SIGNATURE}"),
    ("crit-number", f"{b64json({'crit': [1]})}.{PAYLOAD}.{SIGNATURE}"),
    ("crit-unknown", f"{b64json({'crit': ['exp']})}.{PAYLOAD}.{SIGNATURE}"),
    ("crit-absent-member", f"{b64json({'crit': ['b64']})}.{PAYLOAD}.{SIGNATURE}"),
    ("b64-false-empty", f"{b64json({'b64': False, 'crit': ['b64']})}..{SIGNATURE}"),
    ("b64-false-payload", f"{b64json({'b64': False})}.{PAYLOAD}.{SIGNATURE}"),
    ("payload-not-json", f"{HEADER}.{b64url(b'x')}.{SIGNATURE}"),
    ("bytes", f"{HEADER}.{PAYLOAD}.{SIGNATURE}".encode()),
]
# fmt: on


@pytest.mark.parametrize("token", [row[1] for row in HAND_MADE], ids=[row[0] for row in HAND_MADE])
def test_hand_made_tokens_match_pyjwt(token):
    assert _outcome(token) == _pyjwt_outcome(token)


def test_reads_each_part():
    parts = parse_compact(f"{HEADER}.{PAYLOAD}.{SIGNATURE}")
    assert parts.header == {"typ": "dpop+jwt", "alg": "ES256"}
    assert json.loads(parts.payload) == {"jti": "j"}
    assert parts.signing_input == f"{HEADER}.{PAYLOAD}".encode()
    assert parts.signature == b"\x01\x02\x03"


def test_not_text_is_refused():
    assert _outcome(None)[0] == "refused"  # type: ignore[arg-type]


_B64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ .é"
segments = st.one_of(
    st.text(alphabet=_B64_CHARS, max_size=12),
    st.binary(max_size=9).map(b64url),
    st.binary(max_size=9).map(lambda data: b64url(data) + "="),
)
json_segments = st.one_of(
    segments,
    st.recursive(
        st.none() | st.booleans() | st.integers() | st.text(max_size=4),
        lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner),
        max_leaves=6,
    ).map(b64json),
    st.fixed_dictionaries(
        {},
        optional={
            "kid": st.integers() | st.text(max_size=2),
            "crit": st.lists(st.sampled_from(["b64", "exp", 1]), max_size=2),
            "b64": st.booleans(),
        },
    ).map(b64json),
)


@PROPERTIES
@given(header=json_segments, payload=segments, signature=segments, extra=st.sampled_from(["", "."]))
def test_generated_tokens_match_pyjwt(header, payload, signature, extra):
    token = f"{header}.{payload}{extra}.{signature}"
    assert _outcome(token) == _pyjwt_outcome(token)


def _claims_outcome(read: object, token: str) -> tuple[str, object]:
    try:
        return "read", read(token)  # type: ignore[operator]
    except (jwt.PyJWTError, UnicodeError):  # PyJWT fails encoding a lone surrogate
        return "refused", None


def _agrees_with_pyjwt(token: str) -> None:
    # Only the claims are read, of a token the provider verified: wherever PyJWT's unverified
    # decode reads claims, the reader reads the same ones.
    expected = _claims_outcome(_pyjwt_claims, token)
    if expected[0] == "read":
        assert _claims_outcome(read_claims, token) == expected


def _pyjwt_claims(token: str) -> object:
    return jwt.decode(token, options={"verify_signature": False})


claim_segments = st.one_of(
    json_segments,
    st.dictionaries(
        st.sampled_from(["cnf", "sub", "exp"]), st.none() | st.text(max_size=3), max_size=2
    ).map(b64json),
)


@PROPERTIES
@given(
    header=json_segments,
    payload=claim_segments,
    signature=segments,
    extra=st.sampled_from(["", ".", "..x"]),
)
def test_the_claims_read_alone_are_pyjwts_unverified_claims(header, payload, signature, extra):
    _agrees_with_pyjwt(f"{header}.{payload}{extra}.{signature}")


@pytest.mark.parametrize(
    "token",
    [
        f"{HEADER}.{b64json({'cnf': {'jkt': 'x'}})}.{SIGNATURE}",
        f"{HEADER}.{b64json({'sub': 'u'})}.{SIGNATURE}",
        f"{HEADER}.{b64json({'cnf': 1})}==.{SIGNATURE}",
        f"{HEADER}.{b64url(b'[1]')}.{SIGNATURE}",
        f"{HEADER}.{b64url(b'not json')}.{SIGNATURE}",
        f"{HEADER}.{b64url(json.dumps({'cnf': {}}).encode('utf-16-le'))}.{SIGNATURE}",
        f"{HEADER}.{b64json({'cnf': {}})}",
        f"{HEADER}.{b64json({'cnf': {}})}.{SIGNATURE}.{SIGNATURE}",
        "opaque-token",
        "é.é.é",
        "a\ud800.b.c",
    ],
)
def test_hand_made_claims(token: str) -> None:
    _agrees_with_pyjwt(token)
    if "." not in token or not token.isascii():
        assert _claims_outcome(read_claims, token) == ("refused", None)
