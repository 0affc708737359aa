from __future__ import annotations

import hashlib

import pytest

from kavex.dpop import DPoPValidationError, compute_access_token_hash, compute_jwk_thumbprint
from kavex.dpop.thumbprint import digests_equal, thumbprint_members
from tests.support.dpop import b64url

# RFC 7638 section 3.1
RFC7638_KEY = {
    "kty": "RSA",
    "n": "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJ"
    "ECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2Q"
    "vzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZ"
    "u0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",
    "e": "AQAB",
    "alg": "RS256",
    "kid": "2011-04-29",
}
RFC7638_THUMBPRINT = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"

# RFC 9449 sections 4.1 (proof key), 6.1 (its thumbprint) and 7.1 (ath example)
RFC9449_KEY = {
    "kty": "EC",
    "x": "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs",
    "y": "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA",
    "crv": "P-256",
}
RFC9449_THUMBPRINT = "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I"
RFC9449_TOKEN = "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"
RFC9449_ATH = "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo"


def _sha256_b64url(text: str) -> str:
    return b64url(hashlib.sha256(text.encode()).digest())


@pytest.mark.parametrize(
    ("jwk", "expected"),
    [(RFC7638_KEY, RFC7638_THUMBPRINT), (RFC9449_KEY, RFC9449_THUMBPRINT)],
    ids=["rfc7638-rsa", "rfc9449-ec"],
)
def test_published_thumbprints(jwk, expected):
    assert compute_jwk_thumbprint(jwk) == expected


def test_published_ath():
    assert compute_access_token_hash(RFC9449_TOKEN) == RFC9449_ATH


def test_extra_members_and_member_order_do_not_change_the_thumbprint():
    extended = {"d": "private", "use": "sig", "kid": "k1", "alg": "ES256"}
    extended.update(reversed(list(RFC9449_KEY.items())))
    assert list(extended)[:4] == ["d", "use", "kid", "alg"]
    assert compute_jwk_thumbprint(extended) == RFC9449_THUMBPRINT


def test_canonical_text_is_sorted_members_without_whitespace():
    ec = RFC9449_KEY
    ec_text = f'{{"crv":"P-256","kty":"EC","x":"{ec["x"]}","y":"{ec["y"]}"}}'
    assert compute_jwk_thumbprint(ec) == _sha256_b64url(ec_text)
    rsa = {"kty": "RSA", "n": "nn", "e": "AQAB"}
    assert compute_jwk_thumbprint(rsa) == _sha256_b64url('{"e":"AQAB","kty":"RSA","n":"nn"}')


def test_text_outside_ascii_is_hashed_escaped():
    jwk = {"kty": "EC", "crv": "P-256", "x": "a", "y": "é"}
    text = '{"crv":"P-256","kty":"EC","x":"a","y":"\\u00e9"}'
    assert compute_jwk_thumbprint(jwk) == _sha256_b64url(text)


@pytest.mark.parametrize(
    ("jwk", "shown"),
    [
        ({"kty": "ec", "crv": "P-256", "x": "a", "y": "b"}, "ec"),
        ({"kty": "OKP", "crv": "Ed25519", "x": "a"}, "OKP"),
        ({"kty": "oct", "k": "secret"}, "oct"),
        ({"crv": "P-256", "x": "a", "y": "b"}, "None"),
    ],
)
def test_unsupported_key_types(jwk, shown):
    with pytest.raises(DPoPValidationError) as info:
        compute_jwk_thumbprint(jwk)
    assert info.value.message == f"Unsupported key type: {shown}"
    assert info.value.error_code == "invalid_dpop_proof"


@pytest.mark.parametrize(
    ("jwk", "message"),
    [
        ({"kty": "EC", "crv": "P-256", "x": "a"}, "Invalid JWK: required member 'y' is missing"),
        ({"kty": "EC", "crv": "P-256"}, "Invalid JWK: required member 'x' is missing"),
        ({"kty": "RSA", "n": "n"}, "Invalid JWK: required member 'e' is missing"),
        (
            {"kty": "EC", "crv": "P-256", "x": 1, "y": "b"},
            "Invalid JWK: member 'x' must be a string",
        ),
        ({"kty": "RSA", "e": None, "n": "n"}, "Invalid JWK: member 'e' must be a string"),
        ({"kty": "RSA", "e": "AQAB", "n": {"k": 1}}, "Invalid JWK: member 'n' must be a string"),
        (
            {"kty": "EC", "crv": b"P-256", "x": "a", "y": "b"},
            "Invalid JWK: member 'crv' must be a string",
        ),
        (["kty", "EC"], "Invalid JWK: a JWK must be a JSON object"),
        (None, "Invalid JWK: a JWK must be a JSON object"),
        ("EC", "Invalid JWK: a JWK must be a JSON object"),
    ],
    ids=[
        "no-y",
        "no-x-nor-y",
        "no-e",
        "x-number",
        "e-null",
        "n-object",
        "crv-bytes",
        "list",
        "none",
        "text",
    ],
)
def test_key_without_a_thumbprint_is_refused(jwk, message):
    with pytest.raises(DPoPValidationError) as info:
        compute_jwk_thumbprint(jwk)
    assert (info.value.message, info.value.error_code) == (message, "invalid_dpop_proof")


@pytest.mark.parametrize("token", ["", "a", "x" * 5000, RFC9449_TOKEN])
def test_access_token_hash_form(token):
    value = compute_access_token_hash(token)
    assert value == b64url(hashlib.sha256(token.encode()).digest())
    assert len(value) == 43 and "=" not in value


@pytest.mark.parametrize("token", ["tökén", "\ud800", None, 5, b"token"])
def test_access_token_hash_refuses_what_is_not_ascii_text(token):
    with pytest.raises(DPoPValidationError) as info:
        compute_access_token_hash(token)
    assert info.value.message == "Access token must be ASCII text to compute its ath"


def test_error_defaults():
    error = DPoPValidationError("bad proof")
    assert (error.message, error.error_code, str(error)) == (
        "bad proof",
        "invalid_dpop_proof",
        "bad proof",
    )
    assert DPoPValidationError("x", error_code="use_dpop_nonce").error_code == "use_dpop_nonce"


@pytest.mark.parametrize(
    ("received", "expected", "equal"),
    [
        (RFC9449_ATH, RFC9449_ATH, True),
        (RFC9449_ATH, RFC9449_ATH.lower(), False),
        ("", "", True),
        ("dé", "dé", False),
        ("abc", "ab€", False),
        (5, RFC9449_ATH, False),
        (RFC9449_ATH, None, False),
        (b"x", b"x", False),
    ],
)
def test_digests_equal(received, expected, equal):
    assert digests_equal(received, expected) is equal


@pytest.mark.parametrize(
    ("jwk", "members"),
    [
        (RFC9449_KEY, ("P-256", "EC", RFC9449_KEY["x"], RFC9449_KEY["y"])),
        (RFC7638_KEY, ("AQAB", "RSA", RFC7638_KEY["n"])),
        (
            {**RFC9449_KEY, "kid": "k", "d": "x"},
            ("P-256", "EC", RFC9449_KEY["x"], RFC9449_KEY["y"]),
        ),
        ({"kty": "EC", "crv": "P-256", "x": "a"}, None),
        ({"kty": "EC", "crv": "P-256", "x": "a", "y": ["b"]}, None),
        ({"kty": "oct", "k": "secret"}, None),
        ({"kty": ["EC"]}, None),
    ],
    ids=["ec", "rsa", "extra-members", "missing", "not-text", "symmetric", "kty-not-text"],
)
def test_thumbprint_members(jwk, members):
    assert thumbprint_members(jwk) == members
