from __future__ import annotations

import subprocess
import sys

import jwt
import pytest

from kavex.client import DPoPClient
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.result import ErrorCode
from kavex.dpop import (
    DPoPValidationError,
    NonceManager,
    ReplayCache,
    compute_access_token_hash,
    compute_jwk_thumbprint,
    validate_dpop_proof,
    validate_proof_with_replay_and_nonce,
)

URL = "https://api.example.com/items"


@pytest.fixture(scope="module")
def client() -> DPoPClient:
    return DPoPClient()


def _decoded(proof: str) -> tuple[dict, dict]:
    return jwt.get_unverified_header(proof), jwt.decode(proof, options={"verify_signature": False})


@pytest.mark.parametrize("algorithm", ["es256", "RS256", "ES256K", ""])
def test_unsupported_algorithm(algorithm):
    with pytest.raises(ValueError) as info:
        DPoPClient(algorithm)
    assert str(info.value) == (
        f"Unsupported algorithm: {algorithm}. Must be one of ['ES256', 'ES384', 'ES512']"
    )


@pytest.mark.parametrize(
    ("algorithm", "crv", "width"),
    [("ES256", "P-256", 43), ("ES384", "P-384", 64), ("ES512", "P-521", 88)],
)
def test_key_and_header(algorithm, crv, width):
    client = DPoPClient(algorithm)
    assert list(client.jwk) == ["kty", "crv", "x", "y"]
    assert client.jwk["kty"] == "EC" and client.jwk["crv"] == crv
    assert len(client.jwk["x"]) == len(client.jwk["y"]) == width  # leading zero bytes kept
    header, _ = _decoded(client.create_proof("GET", URL))
    assert (header["typ"], header["alg"], header["jwk"]) == ("dpop+jwt", algorithm, client.jwk)


def test_default_is_es256(client):
    assert client.algorithm == "ES256" and client.jwk["crv"] == "P-256"


def test_claims(client):
    _, claims = _decoded(client.create_proof("patch", URL))
    assert list(claims) == ["jti", "htm", "htu", "iat"]
    assert claims["htm"] == "PATCH" and claims["htu"] == URL
    assert len(claims["jti"]) == 36 and claims["jti"].count("-") == 4
    assert isinstance(claims["iat"], int)


@pytest.mark.parametrize(
    ("url", "htu"),
    [
        (f"{URL}?a=1", URL),
        (f"{URL}#frag", URL),
        (f"{URL}?a=1#frag", URL),
        (f"{URL}#frag?not-a-query", URL),
        ("HTTPS://API.Example.com/Items", "HTTPS://API.Example.com/Items"),
    ],
)
def test_htu_drops_query_and_fragment_only(client, url, htu):
    assert _decoded(client.create_proof("GET", url))[1]["htu"] == htu


@pytest.mark.parametrize("token", ["tok.en.value", ""])
def test_ath_when_a_token_is_given(client, token):
    claims = _decoded(client.create_proof("GET", URL, access_token=token))[1]
    assert claims["ath"] == compute_access_token_hash(token)


def test_non_ascii_token_makes_no_proof(client):
    with pytest.raises(UnicodeEncodeError):
        client.create_proof("GET", URL, access_token="tök")


@pytest.mark.parametrize(("nonce", "present"), [("n-1", True), ("", True), (None, False)])
def test_nonce_claim(client, nonce, present):
    claims = _decoded(client.create_proof("GET", URL, nonce=nonce))[1]
    assert ("nonce" in claims) is present and claims.get("nonce") == nonce
    assert "ath" not in claims


def test_each_proof_has_its_own_jti(client):
    jtis = {_decoded(client.create_proof("GET", URL))[1]["jti"] for _ in range(5)}
    assert len(jtis) == 5


def test_thumbprint_is_stable_per_client_and_differs_between_clients(client):
    assert client.jwk_thumbprint == client.jwk_thumbprint == compute_jwk_thumbprint(client.jwk)
    assert DPoPClient().jwk_thumbprint != client.jwk_thumbprint


@pytest.mark.parametrize("algorithm", ["ES256", "ES384"])
def test_proofs_pass_the_validator(algorithm):
    client = DPoPClient(algorithm)
    proof = client.create_proof("delete", f"{URL}?x=1", access_token="tok", nonce="n")
    claims = validate_dpop_proof(proof, "DELETE", URL, access_token="tok", expected_nonce="n")
    assert claims.jwk_thumbprint == client.jwk_thumbprint


def test_es512_proof_refused_by_default_validator():
    with pytest.raises(DPoPValidationError, match="^Unsupported algorithm: ES512$"):
        validate_dpop_proof(DPoPClient("ES512").create_proof("GET", URL), "GET", URL)


def test_proof_without_nonce_refused_when_nonces_are_on(client):
    result = validate_proof_with_replay_and_nonce(
        dpop_proof=client.create_proof("GET", URL),
        http_method="GET",
        http_uri=URL,
        access_token=None,
        config=DPoPConfig(),
        replay_cache=ReplayCache(),
        nonce_manager=NonceManager(),
    )
    assert (result.error.code, result.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Server nonce required in DPoP proof",
    )


def test_importing_the_client_does_not_load_the_server_side():
    code = (
        "import sys, kavex.client as c; client = c.DPoPClient(); client.create_proof('GET', 'https://a/');"
        "assert 'kavex.dpop' not in sys.modules; client.jwk_thumbprint;"
        "assert 'kavex.dpop.thumbprint' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
