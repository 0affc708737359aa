from __future__ import annotations

from types import SimpleNamespace

import jwt
import pytest

from kavex.core.types.dpop import DPoPConfig
from kavex.dpop import DPoPValidationError, compute_jwk_thumbprint, validate_dpop_proof
from kavex.dpop.validator import acceptance_remaining
from tests.support.dpop import DROP, URL, ProofKey, b64json, b64url, proof_claims

TOKEN = "access-token-123"
RSA_CONFIG = DPoPConfig(allowed_algorithms=["ES256", "RS256"])
# A window wider than datetime's range: only the range itself refuses.
HUGE_WINDOW = DPoPConfig(max_proof_age=10**400, jti_cache_ttl=10**401)
# A P-256 point that is not on the curve.
OFF_CURVE = {
    "x": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE",
    "y": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE",
}


@pytest.fixture(scope="module")
def keys() -> SimpleNamespace:
    return SimpleNamespace(
        es256=ProofKey("ES256"), es512=ProofKey("ES512"), rs256=ProofKey("RS256"), other=ProofKey()
    )


def _with_key(proof: str, signer: ProofKey) -> str:
    """Keep the proof's header and claims, put another key's signature under them."""
    header, claims, _ = proof.split(".")
    return ".".join([header, claims, signer.sign({}).split(".")[2]])


def _header(k, **overrides):
    return k.es256.header(**overrides)


def _replace_segment(proof: str, index: int, segment: str) -> str:
    parts = proof.split(".")
    parts[index] = segment
    return ".".join(parts)


def _signed_payload(signer: ProofKey, payload: bytes) -> str:
    signing_input = f"{b64json(signer.header())}.{b64url(payload)}"
    signature = jwt.get_algorithm_by_name(signer.alg).sign(
        signing_input.encode(), signer.private_key
    )
    return f"{signing_input}.{b64url(signature)}"


def _detached(k, **header) -> str:
    return f"{b64json(k.es256.header(b64=False, **header))}..{b64url(b'sig')}"


# (id, build(keys, now) -> (proof, extra kwargs), message or prefix, error code, chained)
# fmt: off
REFUSALS = [
    ("malformed", lambda k, now: ("not-a-jwt", {}), "Malformed DPoP proof JWT: ", "invalid_dpop_proof", True),
    ("typ-case", lambda k, now: (k.es256.sign(proof_claims(), _header(k, typ="DPoP+JWT")), {}), "typ must be 'dpop+jwt'", "invalid_dpop_proof", False),
    ("typ-absent", lambda k, now: (k.es256.sign(proof_claims(), drop=("typ",)), {}), "typ must be 'dpop+jwt'", "invalid_dpop_proof", False),
    ("alg-es512", lambda k, now: (k.es512.proof(), {}), "Unsupported algorithm: ES512", "invalid_dpop_proof", False),
    ("alg-rs256", lambda k, now: (k.rs256.proof(), {}), "Unsupported algorithm: RS256", "invalid_dpop_proof", False),
    ("alg-absent", lambda k, now: (k.es256.sign(proof_claims(), drop=("alg",)), {}), "Unsupported algorithm: None", "invalid_dpop_proof", False),
    ("jwk-absent", lambda k, now: (k.es256.sign(proof_claims(), drop=("jwk",)), {}), "Missing jwk in header", "invalid_dpop_proof", False),
    ("jwk-null", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk=None)), {}), "Missing jwk in header", "invalid_dpop_proof", False),
    ("jwk-empty", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={})), {}), "Only asymmetric keys (EC, RSA) allowed", "invalid_dpop_proof", False),
    ("kty-lower", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={**k.es256.jwk, "kty": "ec"})), {}), "Only asymmetric keys (EC, RSA) allowed", "invalid_dpop_proof", False),
    ("kty-oct-private", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={"kty": "oct", "k": "c2VjcmV0", "d": "x"})), {}), "Only asymmetric keys (EC, RSA) allowed", "invalid_dpop_proof", False),
    ("kty-okp", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={"kty": "OKP", "crv": "Ed25519", "x": "AA"}) ), {}), "Only asymmetric keys (EC, RSA) allowed", "invalid_dpop_proof", False),
    ("private-key", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={**k.es256.jwk, "d": None})), {}), "jwk must not contain private key", "invalid_dpop_proof", False),
    ("rsa-alg-ec-key", lambda k, now: (k.rs256.sign(proof_claims(), k.rs256.header(jwk=k.es256.jwk)), {"config": RSA_CONFIG}), "Algorithm/key type mismatch: RSA algorithm requires RSA key", "invalid_dpop_proof", False),
    ("ec-alg-rsa-key", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk=k.rs256.jwk)), {"config": RSA_CONFIG}), "Algorithm/key type mismatch: EC algorithm requires EC key", "invalid_dpop_proof", False),
    ("jwk-without-y", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={"kty": "EC", "crv": "P-256", "x": k.es256.jwk["x"]}) ), {}), "Invalid JWK: ", "invalid_dpop_proof", True),
    ("jwk-off-curve", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk={"kty": "EC", "crv": "P-256", **OFF_CURVE}) ), {}), "Invalid JWK: ", "invalid_dpop_proof", True),
    ("curve-of-other-alg", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk=ProofKey("ES384").jwk)), {}), "Failed to decode DPoP proof: ", "invalid_dpop_proof", True),
    ("wrong-signer", lambda k, now: (_with_key(k.es256.proof(), k.other), {}), "Signature verification failed", "invalid_dpop_proof", True),
    ("no-htu", lambda k, now: (k.es256.proof(htu=DROP), {}), "Missing required claim: ", "invalid_dpop_proof", True),
    ("iat-stale", lambda k, now: (k.es256.proof(iat=now - 331), {}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat-ahead", lambda k, now: (k.es256.proof(iat=now + 331), {}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("htm", lambda k, now: (k.es256.proof("POST"), {"http_method": "get"}), "htm mismatch: expected get, got POST", "invalid_dpop_proof", False),
    ("htu-host-case", lambda k, now: (k.es256.proof(url="https://API.example.com/resource"), {}), f"htu mismatch: expected {URL}", "invalid_dpop_proof", False),
    ("ath-absent", lambda k, now: (k.es256.proof(), {"access_token": TOKEN}), "ath required when access token is present", "invalid_dpop_proof", False),
    ("ath-other-token", lambda k, now: (k.es256.proof(ath="_" * 43), {"access_token": TOKEN}), "ath mismatch", "invalid_dpop_proof", False),
    ("nonce-absent", lambda k, now: (k.es256.proof(), {"expected_nonce": "n1"}), "Nonce mismatch", "use_dpop_nonce", False),
    ("nonce-other", lambda k, now: (k.es256.proof(nonce="n2"), {"expected_nonce": "n1"}), "Nonce mismatch", "use_dpop_nonce", False),
    # Malformed values from the client are refused, not raised on.
    ("kid-not-text", lambda k, now: (k.es256.sign(proof_claims(), _header(k, kid=7)), {}), "Malformed DPoP proof JWT: ", "invalid_dpop_proof", True),
    ("jwk-not-object", lambda k, now: (k.es256.sign(proof_claims(), _header(k, jwk=["EC"])), {}), "jwk in header must be a JSON object", "invalid_dpop_proof", False),
    ("jti-not-text", lambda k, now: (k.es256.proof(jti=5), {}), "Failed to decode DPoP proof: ", "invalid_dpop_proof", True),
    ("htm-not-text", lambda k, now: (k.es256.proof(htm=5), {}), "Invalid claim: htm must be a string", "invalid_dpop_proof", False),
    ("htu-not-text", lambda k, now: (k.es256.proof(htu=["x"]), {}), "Invalid claim: htu must be a string", "invalid_dpop_proof", False),
    ("iat-text", lambda k, now: (k.es256.proof(iat="now"), {}), "Invalid claim: iat must be an integer", "invalid_dpop_proof", False),
    ("iat-fraction", lambda k, now: (k.es256.proof(iat=now + 0.5), {}), "Invalid claim: iat must be an integer", "invalid_dpop_proof", False),
    ("iat-bool", lambda k, now: (k.es256.proof(iat=True), {}), "Invalid claim: iat must be an integer", "invalid_dpop_proof", False),
    ("ath-number", lambda k, now: (k.es256.proof(ath=1), {}), "Invalid claim: ath must be a string", "invalid_dpop_proof", False),
    ("nonce-object", lambda k, now: (k.es256.proof(nonce={}), {}), "Invalid claim: nonce must be a string", "invalid_dpop_proof", False),
    ("htu-not-a-url", lambda k, now: (k.es256.proof(url="https://[::1/resource"), {}), f"htu mismatch: expected {URL}", "invalid_dpop_proof", False),
    ("ath-non-ascii", lambda k, now: (k.es256.proof(ath="é" * 43), {"access_token": TOKEN}), "ath mismatch", "invalid_dpop_proof", False),
    ("token-non-ascii", lambda k, now: (k.es256.proof(ath="_" * 43), {"access_token": "tökén"}), "ath mismatch", "invalid_dpop_proof", False),
    # The one-pass reader keeps PyJWT's strictness and its texts.
    ("payload-padding", lambda k, now: (_replace_segment(k.es256.proof(), 1, "AB=="), {}), "Malformed DPoP proof JWT: Invalid payload padding", "invalid_dpop_proof", True),
    ("signature-non-canonical", lambda k, now: (k.es256.proof()[:-1] + "B", {}), "Malformed DPoP proof JWT: Invalid crypto padding", "invalid_dpop_proof", True),
    ("header-alphabet", lambda k, now: ("+" + k.es256.proof()[1:], {}), "Malformed DPoP proof JWT: Invalid header padding", "invalid_dpop_proof", True),
    ("header-not-object", lambda k, now: (_replace_segment(k.es256.proof(), 0, b64json([1])), {}), "Malformed DPoP proof JWT: Invalid header string: must be a json object", "invalid_dpop_proof", True),
    ("header-nested-deep", lambda k, now: (_replace_segment(k.es256.proof(), 0, b64url(b"[" * 100_000)), {}), "Malformed DPoP proof JWT: Invalid header string: ", "invalid_dpop_proof", True),
    ("proof-surrogate", lambda k, now: (k.es256.proof() + "\ud800", {}), "Malformed DPoP proof JWT: Invalid crypto padding", "invalid_dpop_proof", True),
    ("payload-not-object", lambda k, now: (k.es256.sign([proof_claims()]), {}), "Failed to decode DPoP proof: Invalid payload string: must be a json object", "invalid_dpop_proof", True),
    ("payload-not-json", lambda k, now: (_signed_payload(k.es256, b"{"), {}), "Failed to decode DPoP proof: Invalid payload string: ", "invalid_dpop_proof", True),
    ("b64-false", lambda k, now: (_detached(k, crit=["b64"]), {}), 'Failed to decode DPoP proof: It is required that you pass in a value for the "detached_payload" argument to decode a message having the b64 header set to false.', "invalid_dpop_proof", True),
    ("b64-false-not-critical", lambda k, now: (_detached(k), {}), "Failed to decode DPoP proof: The 'b64' header parameter requires 'b64' to be listed in 'crit'.", "invalid_dpop_proof", True),
    ("alg-unknown", lambda k, now: (k.es256.sign(proof_claims(), _header(k, alg="XX256")), {"config": DPoPConfig(allowed_algorithms=["XX256"])}), "Failed to decode DPoP proof: Algorithm not supported", "invalid_dpop_proof", True),
    ("sub-not-text", lambda k, now: (k.es256.proof(sub=1), {}), "Failed to decode DPoP proof: Subject must be a string", "invalid_dpop_proof", True),
    ("jti-null", lambda k, now: (k.es256.proof(jti=None), {}), 'Missing required claim: Token is missing the "jti" claim', "invalid_dpop_proof", True),
    # Times no clock can show are refused, never raised on.
    ("iat-10**400", lambda k, now: (k.es256.proof(iat=10**400), {}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat--10**400", lambda k, now: (k.es256.proof(iat=-(10**400)), {}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat-beyond-datetime", lambda k, now: (k.es256.proof(iat=253402300800), {"config": HUGE_WINDOW}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat-before-datetime", lambda k, now: (k.es256.proof(iat=-62135596801), {"config": HUGE_WINDOW}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat-float-huge", lambda k, now: (k.es256.proof(iat=1e308), {}), "Proof expired or too far in the future", "invalid_dpop_proof", False),
    ("iat-infinite", lambda k, now: (k.es256.proof(iat=float("inf")), {}), "Invalid claim: iat must be an integer", "invalid_dpop_proof", False),
    ("iat-nan", lambda k, now: (k.es256.proof(iat=float("nan")), {}), "Invalid claim: iat must be an integer", "invalid_dpop_proof", False),
]
# fmt: on


@pytest.mark.parametrize(
    ("build", "message", "code", "chained"),
    [row[1:] for row in REFUSALS],
    ids=[row[0] for row in REFUSALS],
)
def test_refusals(keys, clock, build, message, code, chained):
    proof, kwargs = build(keys, int(clock.now))
    kwargs = {"http_method": "GET", "http_url": URL, **kwargs}
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(proof, **kwargs)
    error = info.value
    if message.endswith(": "):
        assert error.message.startswith(message) and len(error.message) > len(message)
    else:
        assert error.message == message
    assert error.error_code == code
    assert (error.__cause__ is not None) is chained


@pytest.mark.parametrize("name", ["jti", "htm", "htu", "iat"])
def test_missing_claim_is_named(keys, name):
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(keys.es256.proof(**{name: DROP}), "GET", URL)
    assert info.value.message.startswith("Missing required claim: ")
    assert f'"{name}"' in info.value.message or info.value.message.endswith(name)


def test_accepted_proof_returns_claims_as_sent(keys, clock):
    url = f"{URL}?page=2#top"
    proof = keys.es256.sign(proof_claims("get", url, jti="id-1", iat=int(clock.now)))
    claims = validate_dpop_proof(proof, "GET", URL)
    assert (claims.jti, claims.htm, claims.htu, claims.iat) == ("id-1", "get", url, int(clock.now))
    assert claims.ath is None and claims.nonce is None
    assert claims.jwk_thumbprint == compute_jwk_thumbprint(keys.es256.jwk)
    assert (
        validate_dpop_proof(keys.es256.proof(), "GET", URL).jwk_thumbprint == claims.jwk_thumbprint
    )


@pytest.mark.parametrize("alg", ["ES256", "ES384"])
def test_default_algorithms_accepted(alg):
    key = ProofKey(alg)
    assert len(validate_dpop_proof(key.proof(), "GET", URL).jwk_thumbprint) == 43


def test_rsa_proof_when_allowed(keys):
    claims = validate_dpop_proof(keys.rs256.proof(), "GET", URL, config=RSA_CONFIG)
    assert claims.jwk_thumbprint == compute_jwk_thumbprint(keys.rs256.jwk)


@pytest.mark.parametrize("offset", [-330, 330, 0])
def test_iat_window_edges_pass(keys, clock, offset):
    proof = keys.es256.proof(iat=int(clock.now) + offset)
    clock.advance(0.9)  # the server judges by its whole second
    assert validate_dpop_proof(proof, "GET", URL).iat == int(clock.now) + offset


def test_integral_float_iat_is_accepted_as_int(keys, clock):
    assert validate_dpop_proof(keys.es256.proof(iat=float(int(clock.now))), "GET", URL).iat == int(
        clock.now
    )


def test_future_nbf_and_expired_exp_are_ignored(keys, clock):
    proof = keys.es256.proof(nbf=int(clock.now) + 3600, exp=int(clock.now) - 3600, aud="x")
    assert validate_dpop_proof(proof, "GET", URL).jti


@pytest.mark.parametrize(
    ("proof_url", "request_url"),
    [
        (URL, f"{URL}?a=1#frag"),
        (f"{URL}?b=2", URL),
        ("HTTPS://api.example.com/resource", URL),
        (f"{URL};v=1?q=1", f"{URL};v=1#top"),
        (f"  {URL}", URL),
    ],
)
def test_url_parts_that_are_ignored(keys, proof_url, request_url):
    validate_dpop_proof(keys.es256.proof(url=proof_url), "GET", request_url)


@pytest.mark.parametrize(
    ("proof_url", "request_url", "reduced"),
    [
        ("https://api.example.com:443/resource", URL, URL),
        (f"{URL}/", URL, URL),
        ("https://api.example.com", "https://api.example.com/", "https://api.example.com/"),
        (
            "https://api.example.com/a%2Fb",
            "https://api.example.com/a/b",
            "https://api.example.com/a/b",
        ),
        # Parameters belong to the path: only query and fragment are ignored.
        (f"{URL};params", URL, URL),
        (URL, f"{URL};params", f"{URL};params"),
        (
            "https://api.example.com/a;x/b",
            "https://api.example.com/a/b",
            "https://api.example.com/a/b",
        ),
        # The splitter would drop these characters; here they make the proof's URL no URL.
        ("https://api.example.com/res\tource", URL, URL),
        ("https://api.example.com/resource\n", URL, URL),
        ("https://api.example.\r\ncom/resource", URL, URL),
        ("\x00https://api.example.com/resource", URL, URL),
        ("https://api.example.com/resource\x7f", URL, URL),
        ("https://api.example.com/resource\x85", URL, URL),
    ],
)
def test_url_differences_that_count(keys, proof_url, request_url, reduced):
    proof = keys.es256.proof(url=f"{proof_url}?secret=1")
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(proof, "GET", f"{request_url}?q=1")
    assert info.value.message == f"htu mismatch: expected {reduced}"
    assert "secret" not in info.value.message


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("https://[::1/x", "https://[::1/x"),
        # The request's URL is the caller's: its tab shows escaped.
        ("https://api.example.com/x\ty", "https://api.example.com/x\\ty"),
    ],
)
def test_unparseable_request_url_is_refused(keys, url, shown):
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(keys.es256.proof(url=url), "GET", url)
    assert info.value.message == f"htu mismatch: expected {shown}"


@pytest.mark.parametrize("member", ["d", "p", "q", "dp", "dq", "qi", "oth", "k"])
@pytest.mark.parametrize("alg", ["ES256", "RS256"])
def test_any_private_member_refuses_the_key(keys, alg, member):
    signer = keys.es256 if alg == "ES256" else keys.rs256
    proof = signer.sign(proof_claims(), signer.header(jwk={**signer.jwk, member: "AQAB"}))
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(proof, "GET", URL, config=RSA_CONFIG)
    assert info.value.message == "jwk must not contain private key"


def test_ath_binding(keys):
    from kavex.dpop import compute_access_token_hash

    bound = keys.es256.proof(ath=compute_access_token_hash(TOKEN))
    assert validate_dpop_proof(bound, "GET", URL, access_token=TOKEN).ath is not None
    empty = keys.es256.proof(ath=compute_access_token_hash(""))
    validate_dpop_proof(empty, "GET", URL, access_token="")
    # Without a token the ath is not looked at, and is returned.
    assert validate_dpop_proof(keys.es256.proof(ath="anything"), "GET", URL).ath == "anything"


def test_nonce_only_checked_when_expected(keys):
    assert (
        validate_dpop_proof(keys.es256.proof(nonce="n1"), "GET", URL, expected_nonce="n1").nonce
        == "n1"
    )
    assert validate_dpop_proof(keys.es256.proof(nonce="zz"), "GET", URL).nonce == "zz"


@pytest.mark.parametrize(
    ("build", "kwargs", "message"),
    [
        (
            lambda k, now: k.es256.proof("POST", "https://other.example/"),
            {},
            "htm mismatch: expected GET, got POST",
        ),
        (
            lambda k, now: k.es256.proof("POST", iat=now - 1000),
            {},
            "Proof expired or too far in the future",
        ),
        (
            lambda k, now: _with_key(k.es256.proof(iat=now - 1000), k.other),
            {},
            "Signature verification failed",
        ),
        (
            lambda k, now: k.es256.proof(ath="x", nonce="n2"),
            {"access_token": TOKEN, "expected_nonce": "n1"},
            "ath mismatch",
        ),
    ],
    ids=[
        "method-before-url",
        "expiry-before-method",
        "signature-before-expiry",
        "ath-before-nonce",
    ],
)
def test_order_of_checks(keys, clock, build, kwargs, message):
    with pytest.raises(DPoPValidationError) as info:
        validate_dpop_proof(build(keys, int(clock.now)), "GET", URL, **kwargs)
    assert info.value.message == message


@pytest.mark.parametrize("offset", [-330, 0, 300])
def test_acceptance_remaining_covers_the_last_accepted_second(keys, clock, offset):
    iat = int(clock.now) + offset
    proof = keys.es256.proof(iat=iat)
    remaining = acceptance_remaining(iat, DPoPConfig())
    clock.advance(remaining - 0.001)
    validate_dpop_proof(proof, "GET", URL)
    clock.advance(0.001)
    with pytest.raises(DPoPValidationError, match="^Proof expired"):
        validate_dpop_proof(proof, "GET", URL)
