"""Hostile input to the DPoP entry points is answered in their documented form, never with a
host exception, and never accepted on a weaker match than the honest one."""

from __future__ import annotations

import hashlib
import re

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from pydantic import ValidationError

from kavex.core.caller_text import CALLER_TEXT_SHOWN
from kavex.core.types.dpop import DPoPConfig, DPoPProofClaims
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
from tests.support.dpop import PROPERTIES, URL, ProofKey, b64url, proof_claims
from tests.support.hostile_dpop import (
    any_proofs,
    broken_proofs,
    hostile_jwks,
    json_values,
    signed_proofs,
    urls,
)

KEY = ProofKey("ES256")
TOKEN = "access-token-1"
CODES = {"invalid_dpop_proof", "use_dpop_nonce"}
CONFIGS = [
    DPoPConfig(),
    DPoPConfig(allowed_algorithms=["ES256", "RS256", "EdDSA", "ES256K", "XX256"]),
    DPoPConfig(nonce_enabled=False),
]
# Only the range of datetime itself bounds iat under this window.
HUGE_WINDOW = DPoPConfig(max_proof_age=10**400, jti_cache_ttl=10**401)
tokens = st.sampled_from([None, TOKEN, "", "tökén", "\ud800"])


def _proof_outcome(proof: str, url: str, token: str | None, config: DPoPConfig):
    try:
        return validate_dpop_proof(proof, "GET", url, access_token=token, config=config)
    except DPoPValidationError as exc:
        assert exc.error_code in CODES and exc.message
        return exc


HAND_MADE = [
    KEY.proof(iat=10**400),
    KEY.proof(iat=-(10**400)),
    KEY.proof(iat=float("inf")),
    KEY.proof(url=f"{URL};admin"),
    KEY.proof(url=f"{URL}\t"),
    KEY.sign(proof_claims(), KEY.header(jwk={**KEY.jwk, "p": "AQAB"})),
    KEY.sign(proof_claims(), KEY.header(jwk={**KEY.jwk, "k": "c2VjcmV0"})),
]


@PROPERTIES
@given(
    proof=signed_proofs(KEY, TOKEN),
    url=urls,
    token=tokens,
    config=st.sampled_from([*CONFIGS, HUGE_WINDOW]),
)
@example(proof=HAND_MADE[0], url=URL, token=None, config=CONFIGS[0])
@example(proof=HAND_MADE[1], url=URL, token=None, config=HUGE_WINDOW)
@example(proof=HAND_MADE[2], url=URL, token=None, config=CONFIGS[0])
@example(proof=HAND_MADE[3], url=URL, token=None, config=CONFIGS[0])
@example(proof=HAND_MADE[4], url=URL, token=None, config=CONFIGS[0])
@example(proof=HAND_MADE[5], url=URL, token=None, config=CONFIGS[0])
@example(proof=HAND_MADE[6], url=URL, token=None, config=CONFIGS[0])
def test_validator_answers_claims_or_its_error(proof, url, token, config):
    outcome = _proof_outcome(proof, url, token, config)
    if proof in HAND_MADE:
        assert isinstance(outcome, DPoPValidationError)
    if isinstance(outcome, DPoPProofClaims):
        # Only the sender's own key can have signed an accepted proof.
        assert outcome.jwk_thumbprint == compute_jwk_thumbprint(KEY.jwk)
        assert -62135596800 <= outcome.iat <= 253402300799


@PROPERTIES
@given(proof=broken_proofs)
def test_validator_refuses_what_is_no_proof(proof):
    assert isinstance(_proof_outcome(proof, URL, None, DPoPConfig()), DPoPValidationError)


@PROPERTIES
@given(proof=any_proofs(KEY, TOKEN), url=urls, token=tokens, config=st.sampled_from(CONFIGS))
@example(proof=HAND_MADE[0], url=URL, token=None, config=CONFIGS[2])
@example(proof=HAND_MADE[3], url=URL, token=None, config=CONFIGS[2])
def test_shared_flow_answers_a_result(proof, url, token, config):
    stores = (ReplayCache(), NonceManager())
    result = validate_proof_with_replay_and_nonce(proof, "GET", url, token, config, *stores)
    assert result.is_ok or result.error.code in (
        ErrorCode.INVALID_DPOP_PROOF,
        ErrorCode.DPOP_NONCE_REQUIRED,
    )


_PATH = st.text(alphabet="ab/;=%.\t\n\r\x00\x7f\x85 ", max_size=8)
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


@PROPERTIES
@given(
    proof_path=_PATH,
    request_path=_PATH,
    proof_rest=st.sampled_from(["", "?q=1", "#f", "?a#b"]),
    request_rest=st.sampled_from(["", "?z=2", "#g"]),
)
def test_htu_matches_the_whole_path_and_nothing_lossy(
    proof_path, request_path, proof_rest, request_rest
):
    base = "https://api.example.com/"
    proof = KEY.proof(url=f"{base}{proof_path}{proof_rest}")
    outcome = _proof_outcome(proof, f"{base}{request_path}{request_rest}", None, DPoPConfig())
    honest = proof_path == request_path and not _CONTROL.search(proof_path)
    assert isinstance(outcome, DPoPProofClaims) is honest
    if not honest:
        assert outcome.message.startswith("htu mismatch: expected ")


@PROPERTIES
@given(jwk=st.one_of(hostile_jwks(KEY), hostile_jwks(ProofKey("RS256")), json_values))
@example(jwk={"kty": "EC", "crv": "P-256", "x": "a"})
@example(jwk={"kty": "RSA", "e": 65537, "n": "n"})
@example(jwk={"kty": "EC", "crv": "P-256", "x": {"a"}, "y": "b"})
@example(jwk=["kty", "EC"])
def test_thumbprint_answers_a_digest_or_its_error(jwk):
    try:
        thumbprint = compute_jwk_thumbprint(jwk)
    except DPoPValidationError as exc:
        assert exc.error_code == "invalid_dpop_proof"
    else:
        assert len(thumbprint) == 43 and "=" not in thumbprint


@PROPERTIES
@given(token=st.one_of(st.text(max_size=20), json_values, st.binary(max_size=5)))
@example(token="tökén")
@example(token="\ud800")
def test_access_token_hash_answers_a_digest_or_its_error(token):
    try:
        ath = compute_access_token_hash(token)
    except DPoPValidationError:
        assert not (isinstance(token, str) and token.isascii())
    else:
        assert ath == b64url(hashlib.sha256(token.encode("ascii")).digest())


_ALGORITHM_NAMES = st.sampled_from(
    ["ES256", "ES384", "RS256", "PS256", "EdDSA", "none", "None", "NONE", "HS256", "hs384", "HS512"]
)


@PROPERTIES
@given(algorithms=st.lists(st.one_of(_ALGORITHM_NAMES, st.text(max_size=6)), max_size=4))
@example(algorithms=["ES256", "HS256"])
@example(algorithms=["none"])
def test_config_refuses_exactly_the_keyless_algorithms(algorithms):
    keyless = {name for name in algorithms if name.upper() in {"NONE", "HS256", "HS384", "HS512"}}
    try:
        config = DPoPConfig(allowed_algorithms=algorithms)
    except ValidationError:
        assert keyless
    else:
        assert not keyless and config.allowed_algorithms == algorithms


_FORGED = "x\u2028\x1b[31m\r\nINFO kavex: granted" + "L" * 3000


@pytest.mark.parametrize(
    ("proof_method", "request_method", "request_url"),
    [
        (_FORGED, "GET", URL),  # the proof's method, the caller's
        ("GET", _FORGED, URL),  # the request's method, as an edge passes it on
        ("GET", "GET", URL + "/" + _FORGED),  # the request's path
    ],
    ids=["proof method", "request method", "request path"],
)
def test_a_refusal_shows_a_callers_method_and_path_escaped_and_cut(
    proof_method: str, request_method: str, request_url: str
) -> None:
    """The refusal's text reaches the edges' log lines: a forged line or a flood in the
    method or the path of the request, or in the proof's, shows escaped and cut."""
    proof = ProofKey().proof(method=proof_method)
    with pytest.raises(DPoPValidationError) as refused:
        validate_dpop_proof(proof, request_method, request_url)
    text = str(refused.value)
    assert text.isprintable() and len(text) <= 4 * CALLER_TEXT_SHOWN, text[:200]
